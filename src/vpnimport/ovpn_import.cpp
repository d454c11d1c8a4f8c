/*
 * Turns an OpenVPN profile into connection options, inline key material and a list of what was
 * left out. parseOVPN pulls lines from a LineScanner and feeds them to one OVPNParser, which
 * either collects the text of an open inline block or hands the line's fields to directive().
 * Ports and protocols that a remote line leaves open are settled in finish(), after the last line,
 * because the port and proto lines may follow the remote. The first error ends the parse.
 */
#include "vpnimport/ovpn_import.h"

#include <set>
#include <span>
#include <spanstream>

#include "base/encoding.h"
#include "base/text.h"
#include "vpnimport/line_scanner.h"
#include "vpnrules/host.h"
#include "vpnrules/ovpn_directives.h"
#include "vpnrules/ovpn_inline.h"

namespace vpnimport {

namespace {

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits at runs of Unicode white space; ASCII text takes a fast path.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no field is open, so a run of spaces adds no empty fields. For "port  443" a
  // field opens at 0 and closes at 4, the next opens at 6 and is pushed after the loop.
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t size = 1;
    bool space;
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      space = isAsciiSpace(s[pos]);
    } else {
      base::Rune r = base::decodeRune(s, pos);
      space = base::isSpace(r.cp);
      size = r.size;
    }
    if (space) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, pos - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool isPassthrough(std::string_view name) {
  return vpnrules::isAllowedOVPNExtraDirective(name);
}

// One key-direction in the extra directives; a later line replaces an earlier
// one, as it does for OpenVPN.
void setKeyDirection(vpnconn::OpenVPNOptions& o, std::string_view value) {
  std::erase_if(o.Extra, [](const vpnrules::Directive& d) { return d.Name == vpnrules::KeyDirection; });
  o.Extra.push_back({std::string(vpnrules::KeyDirection), std::string(value)});
}

// The secret kind an inline block is kept as; empty for blocks that are dropped.
std::string_view blockSecretKind(std::string_view block) {
  if (block == "ca") return vpnconn::SecretOVPNCACert;
  if (block == "cert") return vpnconn::SecretOVPNClientCert;
  if (block == "key") return vpnconn::SecretOVPNClientKey;
  if (block == "tls-auth" || block == "tls-crypt") return vpnconn::SecretTLSKey;
  return {};
}

std::string join(const std::vector<std::string_view>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); i++) {
    if (i > from) out += ' ';
    out += parts[i];
  }
  return out;
}

// Holds the state of one parse: line() is called for each line in order, then finish() once, which
// moves the result out. blockName, blockEnd and blockText describe the inline block opened last.
struct OVPNParser {
  // Off when only the servers are wanted: the key material is then thrown
  // away, never written back, so its form does not matter.
  bool checkArmour = true;
  OVPNImport result;
  std::uint16_t defaultPort = 1194;
  // Runs parallel to options.Remotes, one entry per remote, so both must grow together.
  std::vector<bool> remoteHasProto;
  bool inBlock = false;
  std::string blockName;
  std::string blockEnd;  // "</" + blockName + ">"
  std::string blockText;
  // Names of the kept blocks seen so far. Dropped blocks are not entered, so they may repeat
  // without an error.
  std::set<std::string> closedBlocks;

  // Runs when the closing tag is read and decides what becomes of blockText: dropped and listed,
  // or stored under its secret kind. When a duplicate or a conflict fails the parse, the text
  // stays in blockText until the destructor wipes it.
  base::Result<void> closeBlock() {
    inBlock = false;
    std::string_view kind = blockSecretKind(blockName);
    if (kind.empty()) {
      // Dropped blocks (auth-user-pass, pkcs12, secret...) may hold
      // credentials too.
      result.dropped.push_back("<" + blockName + "> block");
      base::wipe(blockText);
      return base::ok();
    }
    if (closedBlocks.contains(blockName)) return base::fail("duplicate inline " + blockName + " block");
    // Both blocks map to the same secret kind, so the second would overwrite the first key. The
    // check works in either order.
    if ((blockName == "tls-auth" && closedBlocks.contains("tls-crypt")) ||
        (blockName == "tls-crypt" && closedBlocks.contains("tls-auth"))) {
      return base::fail("tls-auth and tls-crypt cannot both be configured");
    }
    std::string kept;
    if (checkArmour) {
      // Only the armour is kept: text around it is what OpenVPN skips too.
      auto armour = vpnrules::ExtractOVPNArmour(kind, blockText);
      base::wipe(blockText);
      if (!armour) return base::fail("inline " + blockName + " block " + armour.error().message());
      kept = std::move(*armour);
    } else {
      kept = base::trimmed(blockText);
      base::wipe(blockText);
    }
    result.secrets[std::string(kind)] = std::move(kept);
    closedBlocks.insert(blockName);
    if (blockName == "tls-auth") result.options.TLSMode = "auth";
    if (blockName == "tls-crypt") result.options.TLSMode = "crypt";
    return base::ok();
  }

  // Handles one line outside a block. f must hold at least the name, since f[0] is read unchecked;
  // line() passes only text that is not empty after trimming. A directive with its own branch
  // fails on a wrong argument count, while an unknown name is only listed as dropped.
  base::Result<void> directive(const std::vector<std::string_view>& f) {
    std::string name = base::asciiLower(f[0]);
    const std::size_t nargs = f.size() - 1;
    vpnconn::OpenVPNOptions& o = result.options;
    // Tested first, so a forbidden name cannot reach the passthrough branch or any other below.
    if (vpnrules::isForbiddenOVPNDirective(name)) {
      result.dropped.push_back(name);
    } else if (name == "remote") {
      std::vector<std::string_view> args(f.begin() + 1, f.end());
      auto e = parseOVPNRemote(args, o.Proto);
      if (!e) return base::fail(e.error());
      o.Remotes.push_back(std::move(*e));
      // Three arguments mean host, port and protocol. With fewer, the protocol taken from o.Proto
      // here is provisional and finish() replaces it.
      remoteHasProto.push_back(nargs == 3);
    } else if (name == "proto") {
      if (nargs != 1) return base::fail("invalid proto directive");
      if (auto p = normalizeOVPNProto(f[1])) {
        o.Proto = *p;
      } else {
        result.dropped.push_back("proto");
      }
    } else if (name == "port") {
      auto p = nargs == 1 ? parsePort(f[1]) : base::Result<std::uint16_t>(base::fail("invalid port"));
      if (!p) return base::fail("invalid port directive");
      defaultPort = *p;
    } else if (name == "auth-user-pass") {
      if (nargs > 1) return base::fail("invalid auth-user-pass directive");
      o.NeedsUserPass = true;
      if (nargs == 1) result.dropped.push_back("auth-user-pass file path");
    } else if (name == vpnrules::KeyDirection) {
      if (nargs != 1 || !vpnrules::validKeyDirection(f[1])) return base::fail("invalid key-direction directive");
      setKeyDirection(o, f[1]);
    } else if (name == "tls-auth" || name == "tls-crypt") {
      if (nargs > 2) return base::fail("invalid " + name + " directive");
      // The second argument of tls-auth is the key's direction, which the
      // server expects as it was written: kept even when the key file is not.
      if (name == "tls-auth" && nargs == 2) {
        if (!vpnrules::validKeyDirection(f[2])) return base::fail("invalid tls-auth directive");
        setKeyDirection(o, f[2]);
      }
      o.TLSMode = name == "tls-auth" ? "auth" : "crypt";
      if (nargs > 0) result.dropped.push_back(name + " external key path");
    } else if (name == "ca" || name == "cert" || name == "key") {
      if (nargs != 1) return base::fail("invalid " + name + " directive");
      result.dropped.push_back(name + " external file path");
    } else if (name == "cipher" || name == "data-ciphers" || name == "data-ciphers-fallback") {
      if (nargs == 0) return base::fail("invalid " + name + " directive");
      for (std::size_t i = 1; i < f.size(); i++) {
        std::size_t start = 0;
        std::string_view arg = f[i];
        // k runs one past the last character so that the final piece is flushed like the others.
        // In "A:B" the colon at 1 ends "A" and sets start to 2, then k = 3 ends "B". Empty pieces,
        // as between two separators, are skipped, and repeated lines add to the same list.
        for (std::size_t k = 0; k <= arg.size(); k++) {
          if (k == arg.size() || arg[k] == ',' || arg[k] == ':') {
            std::string piece = base::trimmed(arg.substr(start, k - start));
            if (!piece.empty()) o.Ciphers.push_back(std::move(piece));
            start = k + 1;
          }
        }
      }
    } else if (isPassthrough(name)) {
      o.Extra.push_back({std::move(name), join(f, 1)});
    } else {
      result.dropped.push_back(name);
    }
    return base::ok();
  }

  base::Result<void> line(std::string_view raw) {
    std::string_view t = base::trimSpace(raw);
    if (inBlock) {
      // The tag is compared trimmed and without regard to case, so an upper-case closing tag with
      // spaces before it still ends the block.
      if (base::equalFold(t, blockEnd)) return closeBlock();
      // OpenVPN ends a block at a line that starts with its closing tag,
      // whatever follows; such a line kept inside would end the block when
      // it is written back and turn the lines after it into directives.
      if (t.starts_with('<'))
        return base::fail("inline " + blockName + " block " + std::string(vpnrules::kInlineTagLine));
      // Room for the line and its line feed is made first: a std::string that grew inside append
      // would free its old buffer with key text still in it.
      base::reserveWiped(blockText, blockText.size() + raw.size() + 1);
      blockText.append(raw);
      blockText += '\n';
      return base::ok();
    }
    if (t.empty() || t.front() == '#' || t.front() == ';') return base::ok();
    if (t.front() == '<' && t.back() == '>' && !t.starts_with("</") && t.size() >= 2) {
      std::string name = base::asciiLower(t.substr(1, t.size() - 2));
      if (name.empty() || name.find_first_of(" \t") != std::string::npos) return base::fail("malformed inline block");
      inBlock = true;
      blockName = std::move(name);
      blockEnd = "</" + blockName + ">";
      return base::ok();
    }
    if (t.starts_with("</")) return base::fail("unexpected inline block terminator");
    return directive(fields(t));
  }

  // Called once at the end of input. With the lines "remote vpn.example.com", "port 443" and
  // "proto tcp", the remote is first stored with port 0 and protocol udp, then gets 443 and tcp
  // here.
  base::Result<OVPNImport> finish() {
    if (inBlock) return base::fail("unterminated inline " + blockName + " block");
    vpnconn::OpenVPNOptions& o = result.options;
    if (o.Remotes.empty()) return base::fail("OpenVPN profile has no remote endpoint");
    auto proto = normalizeOVPNProto(o.Proto);
    if (!proto) return base::fail("invalid OpenVPN protocol");
    for (std::size_t i = 0; i < o.Remotes.size(); i++) {
      if (!remoteHasProto[i]) o.Remotes[i].Proto = *proto;
      if (o.Remotes[i].Port == 0) o.Remotes[i].Port = defaultPort;
    }
    // result is a member, so return alone would copy it, secrets included, instead of moving it.
    return std::move(result);
  }

  // Covers the failed parses too: the secrets gathered so far and the text of an unfinished block
  // are then still here.
  ~OVPNParser() {
    base::wipe(blockText);
    for (auto& entry : result.secrets) base::wipe(entry.second);
  }
};

}  // namespace

// The limit is tested after each digit, so value is at most 65535 before the multiplication and
// cannot overflow 32 bits: "65536" reaches 6553, then 65536, and fails. Leading zeros are
// accepted; a sign or a space is not.
base::Result<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return base::fail("invalid port");
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return base::fail("invalid port");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return base::fail("invalid port");
  }
  // Zero stays free to mean "no port given" in a parsed remote.
  if (value == 0) return base::fail("invalid port");
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> normalizeOVPNProto(std::string_view text) {
  std::string p = base::asciiLower(text);
  if (p == "udp" || p == "udp4" || p == "udp6") return "udp";
  if (p == "tcp" || p == "tcp4" || p == "tcp6" || p == "tcp-client" || p == "tcp4-client" || p == "tcp6-client") {
    return "tcp";
  }
  return std::nullopt;
}

base::Result<netlock::Endpoint> parseOVPNRemote(const std::vector<std::string_view>& args,
                                                std::string_view currentProto) {
  if (args.empty() || args.size() > 3) return base::fail("invalid remote directive");
  // Brackets are peeled off both ends before the check, so "[2001:db8::1]" becomes "2001:db8::1".
  std::string_view host = args[0];
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (!vpnrules::validHost(host, vpnrules::Zone::Refused))
    return base::fail("remote host must be a hostname or IP address");
  std::uint16_t port = 0;
  if (args.size() >= 2) {
    auto p = parsePort(args[1]);
    if (!p) return base::fail("invalid remote port");
    port = *p;
  }
  auto proto = normalizeOVPNProto(args.size() == 3 ? args[2] : currentProto);
  if (!proto) return base::fail("invalid remote protocol");
  return netlock::Endpoint{std::string(host), port, *proto};
}

namespace {

base::Result<OVPNImport> parseOVPN(std::istream& in, bool checkArmour) {
  OVPNParser p;
  p.checkArmour = checkArmour;
  p.result.options.Proto = "udp";
  p.result.options.TLSMode = "none";
  LineScanner scanner(in, MaxProfileSize, MaxProfileLine);
  std::string_view line;
  // Only a Line status goes round again; the others return. The view in `line` is used up before
  // the next call to the scanner replaces it.
  while (true) {
    switch (scanner.next(line)) {
      case LineScanner::Status::Line:
        if (auto r = p.line(line); !r) return base::fail(r.error());
        continue;
      case LineScanner::Status::End:
        return p.finish();
      case LineScanner::Status::TooLong:
        return base::fail("read OpenVPN profile: line exceeds " + std::to_string(MaxProfileLine) + " bytes");
      case LineScanner::Status::ReadError:
        return base::fail("read OpenVPN profile: input stream failed");
      case LineScanner::Status::TooBig:
        return base::fail("OpenVPN profile exceeds size limit");
    }
  }
}

}  // namespace

base::Result<OVPNImport> ParseOVPN(std::istream& in) {
  return parseOVPN(in, true);
}

base::Result<OVPNImport> ParseOVPN(std::string_view text) {
  // Read in place: a copy of the profile would be one more unwiped copy of
  // its keys.
  std::ispanstream in{std::span<const char>(text.data(), text.size())};
  return ParseOVPN(in);
}

std::vector<netlock::Endpoint> EndpointsFromOVPN(std::istream& in) {
  auto parsed = parseOVPN(in, false);
  if (!parsed) return {};
  // The result has been moved out of the parser, so the parser's destructor no longer covers these
  // values.
  for (auto& [kind, value] : parsed->secrets) base::wipe(value);
  vpnconn::Connection c;
  c.Type = std::string(vpnconn::TypeOpenVPN);
  c.OpenVPN = std::move(parsed->options);
  return c.OpenVPNRemotes();
}

}  // namespace vpnimport
