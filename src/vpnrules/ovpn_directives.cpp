#include "vpnrules/ovpn_directives.h"

#include <algorithm>

#include "base/text.h"

namespace vpnrules {

bool isForbiddenOVPNDirective(std::string_view name) {
  static constexpr std::string_view kForbidden[] = {
      "up",
      "down",
      "config",
      "plugin",
      "ipchange",
      "route-up",
      "management",
      "tls-verify",
      "learn-address",
      "client-connect",
      "script-security",
      "client-crresponse",
      "client-disconnect",
      "auth-user-pass-verify",
  };
  std::string lower = base::asciiLower(name);
  return std::find(std::begin(kForbidden), std::end(kForbidden), lower) != std::end(kForbidden);
}

bool isAllowedOVPNExtraDirective(std::string_view name) {
  static constexpr std::string_view kAllowed[] = {
      "dev",
      "auth",
      "verb",
      "float",
      "client",
      "nobind",
      "reneg-sec",
      "persist-key",
      "persist-tun",
      "auth-nocache",
      "resolv-retry",
      "remote-random",
      "remote-cert-tls",
      "tls-version-min",
      "explicit-exit-notify",
      "remote-random-hostname",
      "key-direction",
  };
  return std::find(std::begin(kAllowed), std::end(kAllowed), name) != std::end(kAllowed);
}

bool validKeyDirection(std::string_view value) {
  return value == "0" || value == "1";
}

bool validDirectiveName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool fitsOnOneLine(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void writeJson(base::JsonWriter& w, const Directive& d) {
  w.beginObject();
  w.key("name").string(d.Name);
  if (!d.Value.empty()) w.key("value").string(d.Value);
  w.endObject();
}

}  // namespace vpnrules
