#pragma once

#include <string>
#include <string_view>

#include "helperd/firewall.h"

namespace helperd {

// The nftables table the lock owns; nothing else is ever touched.
inline constexpr std::string_view NftFamily = "inet";
inline constexpr std::string_view NftTable = "telvix";

// One nftables batch that replaces the lock's table with the rules of
// `plan`: input, output and forward chains with policy drop, holding the
// rule families EmitRules lists. The kernel applies a batch as one
// transaction, so the old rules stay until the new ones are in force.
std::string NftLockScript(const LockPlan& plan);
// A batch that removes the table if it exists.
std::string NftUnlockScript();

}  // namespace helperd
