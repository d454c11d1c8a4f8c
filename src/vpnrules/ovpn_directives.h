#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vpnrules {

// One additional OpenVPN configuration directive: its name and the rest of
// its line.
struct Directive {
  std::string Name;
  std::string Value;

  bool operator==(const Directive&) const = default;
};

// Directives that run programs, load code or reach outside the profile
// (any letter case).
bool isForbiddenOVPNDirective(std::string_view name);
// The only directive names a connection may carry as extra directives.
bool isAllowedOVPNExtraDirective(std::string_view name);

// Whether `value` reads back as written after directive `name` on its line:
// as many words as the directive takes (split at runs of blanks), each of
// printable ASCII without the quotes, backslash, "#" and ";" that OpenVPN
// reads as quoting, escapes and comments. OpenVPN refuses a line with more
// words than its directive takes, so such a value would only fail later,
// when the tunnel starts. Fails with a text naming the directive.
base::Result<void> checkExtraDirectiveValue(std::string_view name, std::string_view value);

// The side of a tls-auth key this client uses ("key-direction" in the extra
// directives): "0" or "1", as the server was set up.
inline constexpr std::string_view KeyDirection = "key-direction";
bool validKeyDirection(std::string_view value);
// ^[a-z][a-z0-9-]{0,63}$
bool validDirectiveName(std::string_view name);
// A directive is written on a line of its own, so its value (and any other
// text that goes into such a line) holds no line break and no NUL.
bool fitsOnOneLine(std::string_view text);

// {"name": ..., "value": ...}, the value left out when empty: the form of
// a directive in the store file and in the helper protocol alike.
void writeJson(base::JsonWriter& w, const Directive& d);

}  // namespace vpnrules
