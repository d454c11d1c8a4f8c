/*
 * Judges extra OpenVPN directives by name and by value, and writes a directive as JSON. The
 * functions share no state, and only the value check leans on another one, to look up how many
 * words a name takes. Passing one check therefore says nothing about the others: the value check
 * also accepts flags that are on neither list, and the JSON writer checks nothing.
 */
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
  // Folded to lower case, so "Up" is caught like "up"; the allowed list below compares names
  // exactly, so "Dev" is not on it.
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

namespace {

struct Arity {
  int min;
  int max;
};

// The words each allowed extra directive takes, as OpenVPN 2.5/2.6 parse
// them ("tls-version-min 1.2 or-highest", "reneg-sec max [min]").
Arity extraDirectiveArity(std::string_view name) {
  if (name == "explicit-exit-notify") return {0, 1};
  if (name == "tls-version-min" || name == "reneg-sec") return {1, 2};
  if (name == "dev" || name == "auth" || name == "verb" || name == "resolv-retry" || name == "remote-cert-tls" ||
      name == "key-direction") {
    return {1, 1};
  }
  // Flags such as "float" end here, and so does an unlisted name: a new entry in kAllowed that
  // takes a value needs a case above, or checkExtraDirectiveValue refuses its value.
  return {0, 0};
}

bool plainWordChar(char c) {
  // Bytes of 0x80 and up fail either way: they are negative where char is signed and above 0x7f
  // where it is not.
  return c > ' ' && c < 0x7f && c != '"' && c != '\'' && c != '\\' && c != '#' && c != ';';
}

}  // namespace

base::Result<void> checkExtraDirectiveValue(std::string_view name, std::string_view value) {
  const Arity arity = extraDirectiveArity(name);
  int words = 0;
  bool inWord = false;
  bool plain = true;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      inWord = false;
      continue;
    }
    // A word is counted at its first character, so "1.2 or-highest" gives 2 however many blanks
    // lie between, and an empty or blank value gives 0.
    if (!inWord) ++words;
    inWord = true;
    if (!plainWordChar(c)) plain = false;
  }
  if (plain && words >= arity.min && words <= arity.max) return base::ok();
  const std::string directive = "OpenVPN directive " + std::string(name);
  if (arity.max == 0) return base::fail(directive + " takes no value");
  const std::string count = arity.min == arity.max ? "one word"
                            : arity.min == 0       ? "at most one word"
                                                   : "one or two words";
  return base::fail("the value of " + directive + " must be " + count +
                    ", without quotes, backslashes, \"#\" or \";\"");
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
  // The explicit length 3 keeps the NUL in the search set; without it the view would end just
  // before the NUL.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void writeJson(base::JsonWriter& w, const Directive& d) {
  w.beginObject();
  w.key("name").string(d.Name);
  if (!d.Value.empty()) w.key("value").string(d.Value);
  w.endObject();
}

}  // namespace vpnrules
