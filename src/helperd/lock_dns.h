#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr.h"

namespace helperd {

// The "nameserver" addresses of a resolv.conf text, in order, each once.
std::vector<base::IPAddr> ParseResolvConf(std::string_view text);

// The resolvers a Linux system uses, from its files (`read` returns a
// file's text, nothing when it cannot be read): /etc/resolv.conf, and when
// that names only loopback addresses (systemd-resolved's stub 127.0.0.53,
// a local cache), systemd-resolved's list of upstream servers in
// /run/systemd/resolve/resolv.conf. Loopback addresses are left out: the
// lock lets the machine talk to itself anyway, and it is the upstream
// servers that the local resolver must reach.
std::vector<base::IPAddr> ResolversFromFiles(const std::function<std::optional<std::string>(std::string_view)>& read);

}  // namespace helperd
