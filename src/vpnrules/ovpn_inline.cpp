#include "vpnrules/ovpn_inline.h"

#include <algorithm>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"
#include "vpnrules/kinds.h"

namespace vpnrules {

namespace {

constexpr std::string_view kStaticKeyBegin = "-----BEGIN OpenVPN Static key V1-----";
constexpr std::string_view kStaticKeyEnd = "-----END OpenVPN Static key V1-----";

// The lines of a text, each without its line end (LF or CR LF) and trimmed.
std::vector<std::string_view> trimmedLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    lines.push_back(base::trimSpace(text.substr(start, end - start)));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

bool isHexChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool allOf(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

// The label of a "-----BEGIN X-----" or "-----END X-----" line: printable
// ASCII, not starting or ending with a space or a hyphen.
std::string_view armourLabel(std::string_view line, std::string_view word) {
  const std::string_view dashes = "-----";
  if (!line.starts_with(dashes) || !line.ends_with(dashes)) return {};
  line = line.substr(dashes.size(), line.size() - 2 * dashes.size());
  if (!line.starts_with(word) || line.size() <= word.size() || line[word.size()] != ' ') return {};
  const std::string_view label = line.substr(word.size() + 1);
  if (label.empty() || label.front() == ' ' || label.back() == ' ' || label.front() == '-' || label.back() == '-') {
    return {};
  }
  for (char c : label) {
    if (c < 0x20 || c > 0x7e) return {};
  }
  return label;
}

// "Proc-Type: 4,ENCRYPTED", "DEK-Info: AES-256-CBC,..." — the headers of a
// private key encrypted in the legacy form.
bool isEncapsulatedHeader(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : line.substr(0, colon)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  for (char c : line.substr(colon + 1)) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Appends a kept armour line to `out`, when the caller collects them.
void keep(std::string* out, std::string_view line) {
  if (out == nullptr) return;
  if (!out->empty()) *out += '\n';
  *out += line;
}

// Whether the lines are PEM blocks. Text between blocks is refused, or, when
// `lenient`, passed over (the openssl text dumps and "Bag Attributes" that
// certificate tools write in front of a block); the block lines go to `out`.
bool scanPEM(const std::vector<std::string_view>& lines, bool lenient, std::string* out) {
  enum class State { Outside, Headers, Body } state = State::Outside;
  std::string_view label;
  bool bodySeen = false;
  int blocks = 0;
  for (const std::string_view line : lines) {
    if (line.empty()) {
      // Inside a block a blank line is part of it: it ends the headers of
      // a key encrypted in the legacy form.
      if (state != State::Outside) keep(out, line);
      continue;
    }
    switch (state) {
      case State::Outside:
        label = armourLabel(line, "BEGIN");
        if (label.empty()) {
          if (lenient) continue;
          return false;
        }
        state = State::Headers;
        bodySeen = false;
        break;
      case State::Headers:
        if (isEncapsulatedHeader(line)) break;
        state = State::Body;
        [[fallthrough]];
      case State::Body:
        if (allOf(line, isBase64Char)) {
          bodySeen = true;
          break;
        }
        if (!bodySeen || armourLabel(line, "END") != label) return false;
        state = State::Outside;
        ++blocks;
        break;
    }
    keep(out, line);
  }
  return state == State::Outside && blocks > 0;
}

// Whether the lines hold one static key block. Outside it only "#" comment
// lines are allowed, or, when `lenient`, any text; the block goes to `out`.
bool scanStaticKey(const std::vector<std::string_view>& lines, bool lenient, std::string* out) {
  enum class State { Before, Key, After } state = State::Before;
  bool keySeen = false;
  for (const std::string_view line : lines) {
    if (line.empty()) continue;
    switch (state) {
      case State::Before:
      case State::After:
        if (line == kStaticKeyBegin && state == State::Before) {
          state = State::Key;
          keep(out, line);
          break;
        }
        if (line.front() == '#' || (lenient && line != kStaticKeyBegin)) break;
        return false;
      case State::Key:
        if (allOf(line, isHexChar)) {
          keySeen = true;
        } else if (line == kStaticKeyEnd && keySeen) {
          state = State::After;
        } else {
          return false;
        }
        keep(out, line);
        break;
    }
  }
  return state == State::After;
}

base::Result<void> scanInline(std::string_view kind, std::string_view text, bool lenient, std::string* out) {
  const bool pem = kind == SecretOVPNCACert || kind == SecretOVPNClientCert || kind == SecretOVPNClientKey;
  if (!pem && kind != SecretTLSKey) return base::fail("is not an inline OpenVPN secret");
  const std::vector<std::string_view> lines = trimmedLines(text);
  for (const std::string_view line : lines) {
    if (line.starts_with('<')) return base::fail(std::string(kInlineTagLine));
  }
  if (pem && !scanPEM(lines, lenient, out)) return base::fail("must contain only PEM blocks");
  if (!pem && !scanStaticKey(lines, lenient, out)) return base::fail("must contain only an OpenVPN static key");
  return base::ok();
}

}  // namespace

base::Result<void> CheckOVPNInlineSecret(std::string_view kind, std::string_view text) {
  return scanInline(kind, text, false, nullptr);
}

base::Result<std::string> ExtractOVPNArmour(std::string_view kind, std::string_view text) {
  std::string out;
  if (auto r = scanInline(kind, text, true, &out); !r) {
    base::wipe(out);
    return base::fail(r.error());
  }
  return out;
}

}  // namespace vpnrules
