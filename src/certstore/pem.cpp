#include "certstore/pem.h"

#include <tuple>

#include "base/encoding.h"

namespace certstore {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The line at the start of `s` without its line break and trailing blanks,
// and the text after the break.
std::pair<std::string_view, std::string_view> takeLine(std::string_view s) {
  const auto nl = s.find('\n');
  std::string_view line = nl == std::string_view::npos ? s : s.substr(0, nl);
  const std::string_view next = nl == std::string_view::npos ? std::string_view{} : s.substr(nl + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return {line, next};
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The offset just after the next BEGIN marker that opens a line, or npos.
std::size_t nextBegin(std::string_view data, std::size_t from) {
  for (std::size_t at = data.find(kBegin, from); at != std::string_view::npos; at = data.find(kBegin, at + 1)) {
    if (at == 0 || data[at - 1] == '\n') return at + kBegin.size();
  }
  return std::string_view::npos;
}

// A line that opens with the five dashes is a BEGIN or END line (or junk
// that no Base64 body may hold): it can be neither a header nor body text.
bool dashLine(std::string_view line) {
  return line.starts_with(kDashes);
}

// The block whose BEGIN marker ends just before `afterBegin`. Headers and
// body stop at the first dash line, which must then be this block's END
// line. Reading never passes that line, so the attempts of consecutive
// BEGIN lines cover disjoint stretches and the whole search stays linear
// however the file is shaped.
std::optional<PemBlock> parseAt(std::string_view afterBegin, std::string_view* rest) {
  auto [typeLine, body] = takeLine(afterBegin);
  if (typeLine.size() < kDashes.size() || typeLine.substr(typeLine.size() - kDashes.size()) != kDashes) {
    return std::nullopt;
  }
  PemBlock block;
  block.Type = std::string(typeLine.substr(0, typeLine.size() - kDashes.size()));

  while (!body.empty()) {
    auto [line, next] = takeLine(body);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || dashLine(trimBlanks(line))) break;
    block.Headers.emplace_back(std::string(trimBlanks(line.substr(0, colon))),
                               std::string(trimBlanks(line.substr(colon + 1))));
    body = next;
  }

  // Find the dash line first, so that the Base64 text is gathered into a
  // buffer of its final size and leaves no stray copies of a key behind.
  std::string_view cursor = body;
  std::string_view line;
  while (!cursor.empty()) {
    std::string_view next;
    std::tie(line, next) = takeLine(cursor);
    if (dashLine(line)) break;
    cursor = next;
  }
  if (cursor.empty() || !line.starts_with(kEnd) || line.substr(kEnd.size()) != block.Type + std::string(kDashes)) {
    return std::nullopt;
  }
  const std::string_view text = body.substr(0, body.size() - cursor.size());
  std::string b64;
  base::reserveWiped(b64, text.size());
  for (const char ch : text) {
    if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') b64.push_back(ch);
  }
  const std::string_view after = takeLine(cursor).second;
  auto decoded = base::decodeBase64(b64);
  base::wipe(b64);
  if (!decoded) return std::nullopt;
  block.Bytes.assign(decoded->begin(), decoded->end());
  base::wipe(*decoded);
  if (rest != nullptr) *rest = after;
  return block;
}

}  // namespace

std::string PemBlock::header(std::string_view key) const {
  for (const auto& [k, v] : Headers) {
    if (k == key) return v;
  }
  return {};
}

std::optional<PemBlock> decodePEM(std::string_view data, std::string_view* rest) {
  for (std::size_t at = nextBegin(data, 0); at != std::string_view::npos; at = nextBegin(data, at)) {
    if (auto block = parseAt(data.substr(at), rest)) return block;
  }
  return std::nullopt;
}

std::string encodePEM(const PemBlock& block) {
  std::string out = std::string(kBegin) + block.Type + std::string(kDashes) + "\n";
  if (!block.Headers.empty()) {
    const std::string proc = block.header("Proc-Type");
    if (!proc.empty()) out += "Proc-Type: " + proc + "\n";
    for (const auto& [k, v] : block.Headers) {
      if (k != "Proc-Type") out += k + ": " + v + "\n";
    }
    out += "\n";
  }
  std::string b64 = base::encodeBase64(block.Bytes);
  base::reserveWiped(out, out.size() + b64.size() + b64.size() / 64 + 64 + block.Type.size());
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  base::wipe(b64);
  out += std::string(kEnd) + block.Type + std::string(kDashes) + "\n";
  return out;
}

}  // namespace certstore
