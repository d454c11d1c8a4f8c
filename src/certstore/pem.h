#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace certstore {

// One PEM block: the word after BEGIN, the RFC 1421 headers in file order
// ("Proc-Type: 4,ENCRYPTED") and the decoded body.
struct PemBlock {
  std::string Type;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Bytes;

  // The value of a header, empty when absent.
  std::string header(std::string_view key) const;
};

// The first well-formed block in `data`, and in `rest` what follows it. A
// BEGIN line counts only at the start of the text or of a line; a block
// whose END line does not match, or whose body is not Base64, is skipped
// and the search goes on after its BEGIN line. Text outside blocks is
// ignored. nullopt (rest untouched) when there is no block.
std::optional<PemBlock> decodePEM(std::string_view data, std::string_view* rest = nullptr);

// The standard textual form: BEGIN line, headers (Proc-Type first) and a
// blank line when there are any, Base64 in lines of 64 characters, END line,
// each line ending in a line feed.
std::string encodePEM(const PemBlock& block);

}  // namespace certstore
