#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "helperd/firewall.h"

namespace helperd {

// The nftables table the lock owns; nothing else is ever touched.
inline constexpr std::string_view NftFamily = "inet";
inline constexpr std::string_view NftTable = "telvix";

// One nftables batch that puts `plan` in force: it makes the table and its
// input, output and forward base chains (policy drop) unless they are
// there, then flushes the three chains and fills them with the rule
// families EmitRules lists. The kernel applies a batch as one transaction
// and the base chains stay hooked throughout, so no packet ever meets
// anything but the old rules or the new ones. Tunnel devices go in by
// interface index.
std::string NftLockScript(const LockPlan& plan, const std::vector<TunnelDevice>& tunnels = {});
// A batch that removes the table if it exists (the lock's end).
std::string NftUnlockScript();

}  // namespace helperd
