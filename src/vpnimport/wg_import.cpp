/*
 * Turns a WireGuard configuration into options, secrets and one peer endpoint. ParseWGConf feeds
 * each line to one WGParser: line() counts it and adds the number to an error, setting() sorts it
 * into comment, section header or key and value, and the section in force picks interfaceSetting()
 * or peerSetting(). Interface must come before Peer, and neither may repeat. A wg-quick setting
 * under Interface is only listed as dropped, but an unknown setting fails the parse. finish()
 * checks that the required parts were given.
 */
#include "vpnimport/wg_import.h"

#include <set>
#include <span>
#include <spanstream>

#include "base/encoding.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "vpnimport/line_scanner.h"
#include "vpnimport/ovpn_import.h"
#include "vpnrules/host.h"
#include "vpnrules/wireguard.h"

namespace vpnimport {

namespace {

// Moves only forward during a parse, from None to Interface to Peer.
enum class Section { None, Interface, Peer };

// Digits only, with a value from `lo` to `hi`.
std::optional<std::int64_t> parseBounded(std::string_view s, std::int64_t lo, std::int64_t hi) {
  // The upper bound is tested after each digit, so v stays small and a long number cannot
  // overflow. With hi = 100, "1000" passes 1, 10 and 100 and stops at 1000.
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > hi) return std::nullopt;
  }
  if (v < lo) return std::nullopt;
  return v;
}

// host:port split at the last colon. A host with a colon (IPv6) must be in
// brackets ("[2001:db8::1]:51820"); no other brackets or colons anywhere.
bool splitHostPort(std::string_view hp, std::string_view& host, std::string_view& port) {
  // For "[2001:db8::1]:51820" the last colon is at 13 and the closing bracket at 12, so the host
  // is the 11 characters from 1 and the port starts at 14. host and port are views into hp, and
  // host may be set even when the result is false.
  std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return false;
  std::size_t j = 0;
  std::size_t k = 0;
  if (!hp.empty() && hp[0] == '[') {
    std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return false;
    // The closing bracket must be followed directly by the last colon, so "[::1]" and "[::1]x:5"
    // fail.
    if (end + 1 == hp.size() || end + 1 != i) return false;
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    // Without brackets "2001:db8::1" would split into host "2001:db8:" and port "1"; the colon
    // left in the host gives it away.
    if (host.find(':') != std::string_view::npos) return false;
  }
  // j and k skip the bracket pair already matched, so whatever these searches find is a stray one.
  // Without brackets both are 0 and the whole text is searched.
  if (hp.find('[', j) != std::string_view::npos) return false;
  if (hp.find(']', k) != std::string_view::npos) return false;
  port = hp.substr(i + 1);
  return true;
}

// wg-quick's own settings: hooks that run commands and routing choices the
// helper makes itself. Provider files carry them; they are left out and
// listed instead of refusing the whole file.
bool isWgQuickOnly(std::string_view key) {
  return key == "postup" || key == "postdown" || key == "preup" || key == "predown" || key == "table" ||
         key == "saveconfig" || key == "fwmark";
}

// A setting's name as written, for messages; a name too long to show is
// left out of them.
std::string shownName(std::string_view written) {
  return written.size() <= 64 ? " " + std::string(written) : std::string();
}

// Holds the state of one parse: line() for each line in order, then finish() once, which moves the
// result out. The have flags record that a required setting passed its check.
struct WGParser {
  WGImport result;
  std::size_t lineNo = 0;
  Section section = Section::None;
  int peerSections = 0;
  bool interfaceSeen = false;
  bool havePrivateKey = false;
  bool havePublicKey = false;
  bool haveEndpoint = false;
  std::set<std::string> seen;

  base::Result<void> header(std::string_view t) {
    std::string name = base::asciiLower(t);
    if (name == "[interface]") {
      // Anything but None refuses both a second Interface and one that follows Peer.
      if (section != Section::None) return base::fail("duplicate or misplaced Interface section");
      section = Section::Interface;
      interfaceSeen = true;
      return base::ok();
    }
    if (name == "[peer]") {
      if (section == Section::None) return base::fail("Peer section appears before Interface");
      if (peerSections > 0) return base::fail("multiple Peer sections are not supported");
      peerSections++;
      section = Section::Peer;
      return base::ok();
    }
    return base::fail("unsupported WireGuard section");
  }

  // setting() has already put key in lower case and refused empty values and repeats, so each
  // branch may assign its field instead of adding to it. written is the name as in the file, for
  // the message only.
  base::Result<void> interfaceSetting(const std::string& key, std::string_view written, std::string_view value) {
    vpnconn::WireGuardOptions& o = result.options;
    if (key == "address") {
      auto list = splitWGList(value);
      if (!list || !allCIDRs(*list)) return base::fail("Interface Address must contain valid CIDRs");
      o.Addresses = std::move(*list);
    } else if (key == "dns") {
      auto list = splitWGList(value);
      if (!list) return base::fail("Interface DNS is invalid");
      for (const std::string& item : *list) {
        if (!vpnrules::validHost(item, vpnrules::Zone::Refused)) return base::fail("Interface DNS is invalid");
      }
      o.DNS = std::move(*list);
    } else if (key == "mtu") {
      auto mtu = parseBounded(value, vpnrules::MinMTU, vpnrules::MaxMTU);
      if (!mtu) return base::fail("Interface MTU is invalid");
      o.MTU = *mtu;
    } else if (key == "privatekey") {
      if (!vpnrules::isBase64Key32(value))
        return base::fail("Interface PrivateKey must be a base64-encoded 32-byte key");
      result.secrets[std::string(vpnconn::SecretWGPrivate)] = std::string(value);
      havePrivateKey = true;
    } else {
      return base::fail("unsupported Interface setting" + shownName(written));
    }
    return base::ok();
  }

  // Works under the same conditions as interfaceSetting(). Of the settings here, finish() asks
  // only for the public key and the endpoint.
  base::Result<void> peerSetting(const std::string& key, std::string_view written, std::string_view value) {
    vpnconn::WireGuardOptions& o = result.options;
    if (key == "endpoint") {
      auto e = parseWGEndpoint(value);
      if (!e) return base::fail(e.error());
      result.peer = std::move(*e);
      haveEndpoint = true;
    } else if (key == "publickey") {
      if (!vpnrules::isBase64Key32(value)) return base::fail("Peer PublicKey must be a base64-encoded 32-byte key");
      o.PeerPublicKey = std::string(value);
      havePublicKey = true;
    } else if (key == "allowedips") {
      auto list = splitWGList(value);
      if (!list || !allCIDRs(*list)) return base::fail("Peer AllowedIPs must contain valid CIDRs");
      o.AllowedIPs = std::move(*list);
    } else if (key == "presharedkey") {
      if (!vpnrules::isBase64Key32(value)) return base::fail("Peer PresharedKey must be a base64-encoded 32-byte key");
      result.secrets[std::string(vpnconn::SecretWGPSK)] = std::string(value);
    } else if (key == "persistentkeepalive") {
      auto k = parseBounded(value, 0, vpnrules::MaxKeepalive);
      if (!k) return base::fail("Peer PersistentKeepalive is invalid");
      o.Keepalive = *k;
    } else {
      return base::fail("unsupported Peer setting" + shownName(written));
    }
    return base::ok();
  }

  // One line of the file; a refusal names the line.
  base::Result<void> line(std::string_view raw) {
    // Counted before parsing and for blank and comment lines too, so the number matches the file.
    ++lineNo;
    if (auto r = setting(raw); !r) return base::fail(r.error().message() + " (line " + std::to_string(lineNo) + ")");
    return base::ok();
  }

  base::Result<void> setting(std::string_view raw) {
    std::string_view t = base::trimSpace(raw);
    if (t.empty() || t.front() == '#' || t.front() == ';') return base::ok();
    // A # anywhere ends the setting, while a ; counts as a comment only at the start of the line.
    if (std::size_t hash = t.find('#'); hash != std::string_view::npos) t = base::trimSpace(t.substr(0, hash));
    if (t.empty()) return base::ok();
    if (t.front() == '[' && t.back() == ']') return header(t);
    if (section == Section::None) return base::fail("setting appears outside a section");
    // Split at the first equals sign, since base64 keys may end in one: "PublicKey = abc=" keeps
    // "abc=" as its value.
    std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) return base::fail("malformed WireGuard setting");
    const std::string_view written = base::trimSpace(t.substr(0, eq));
    std::string key = base::asciiLower(written);
    std::string_view value = base::trimSpace(t.substr(eq + 1));
    if (value.empty()) return base::fail("empty WireGuard setting");
    // Before the duplicate check: wg-quick runs every PostUp line in turn.
    if (section == Section::Interface && isWgQuickOnly(key)) {
      // Applies in the Interface section only; the same name under Peer goes on to fail as an
      // unsupported setting.
      result.dropped.push_back(std::string(written) + " (line " + std::to_string(lineNo) +
                               ") is not supported and was left out");
      return base::ok();
    }
    // The section prefix keeps the two sections apart: a name used in Interface does not count as
    // a repeat in Peer.
    std::string seenKey = (section == Section::Interface ? "interface:" : "peer:") + key;
    if (!seen.insert(seenKey).second) return base::fail("duplicate WireGuard setting");
    return section == Section::Interface ? interfaceSetting(key, written, value) : peerSetting(key, written, value);
  }

  base::Result<WGImport> finish() {
    // peerSections can only be 0 or 1 here, as header() refuses a second Peer, so this test
    // catches a missing one.
    if (!interfaceSeen || !havePrivateKey || peerSections != 1 || !havePublicKey) {
      return base::fail("WireGuard profile requires Interface PrivateKey and one Peer PublicKey");
    }
    if (!haveEndpoint) return base::fail("WireGuard peer requires an Endpoint");
    // An MTU is optional (0 = automatic); one that was given must be in range.
    const std::int64_t mtu = result.options.MTU;
    if (!vpnrules::validMTU(mtu)) return base::fail("Interface MTU is invalid");
    // result is a member, so it needs the explicit move; a plain return would copy the secrets.
    return std::move(result);
  }

  ~WGParser() {
    for (auto& entry : result.secrets) base::wipe(entry.second);
  }
};

}  // namespace

base::Result<std::vector<std::string>> splitWGList(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& item : base::split(text, ",")) {
    std::string t = base::trimmed(item);
    if (t.empty()) return base::fail("empty list item");
    out.push_back(std::move(t));
  }
  return out;
}

bool allCIDRs(const std::vector<std::string>& list) {
  if (list.empty()) return false;
  for (const std::string& item : list) {
    if (!base::parseIPPrefix(item)) return false;
  }
  return true;
}

base::Result<netlock::Endpoint> parseWGEndpoint(std::string_view text) {
  std::string_view host;
  std::string_view port;
  // The split must come first: host is checked only once it has been set.
  if (!splitHostPort(text, host, port) || !vpnrules::validHost(host, vpnrules::Zone::Refused)) {
    return base::fail("WireGuard Endpoint must be host:port (bracket IPv6 addresses)");
  }
  auto p = parsePort(port);
  if (!p) return base::fail("WireGuard Endpoint port is invalid");
  return netlock::Endpoint{std::string(host), *p, std::string(netlock::ProtoUDP)};
}

base::Result<WGImport> ParseWGConf(std::istream& in) {
  WGParser p;
  LineScanner scanner(in, MaxProfileSize, MaxProfileLine);
  std::string_view line;
  while (true) {
    switch (scanner.next(line)) {
      case LineScanner::Status::Line:
        if (auto r = p.line(line); !r) return base::fail(r.error());
        continue;
      case LineScanner::Status::End:
        return p.finish();
      case LineScanner::Status::TooLong:
        // The long line never reached p.line(), so lineNo still counts the one before it.
        return base::fail("read WireGuard profile: line " + std::to_string(p.lineNo + 1) + " exceeds " +
                          std::to_string(MaxProfileLine) + " bytes");
      case LineScanner::Status::ReadError:
        return base::fail("read WireGuard profile: input stream failed");
      case LineScanner::Status::TooBig:
        return base::fail("WireGuard profile exceeds size limit");
    }
  }
}

base::Result<WGImport> ParseWGConf(std::string_view text) {
  // Read in place: a copy of the profile would be one more unwiped copy of
  // its keys.
  std::ispanstream in{std::span<const char>(text.data(), text.size())};
  return ParseWGConf(in);
}

}  // namespace vpnimport
