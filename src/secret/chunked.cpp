#include "secret/chunked.h"

#include <charconv>

#include "base/encoding.h"
#include "secret/secret.h"

namespace secret {
namespace {

// A decimal integer as strconv-style parsing accepts it: an optional sign
// and at least one digit, nothing else.
std::optional<long long> parseDecimal(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
  long long v = 0;
  const char* first = s.data() + i;
  const char* last = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return negative ? -v : v;
}

bool isContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// The index held under `key` before a write or delete: nullopt when the key
// is missing or holds a plain value.
base::Result<std::optional<ChunkIndex>> readIndex(Kv& kv, std::string_view key) {
  auto stored = kv.get(key);
  if (!stored) {
    if (base::is(stored.error(), ErrNotFound)) return std::optional<ChunkIndex>{};
    return base::fail(stored.error());
  }
  base::Wiper w(*stored);
  return parseIndex(*stored);
}

void removeChunks(Kv& kv, std::string_view key, int generation, int count) {
  for (int n = 0; n < count; ++n) (void)kv.remove(chunkKey(key, generation, n));
}

}  // namespace

std::string formatIndex(ChunkIndex idx) {
  std::string s(kIndexMarker);
  s += std::to_string(idx.generation);
  s += ':';
  s += std::to_string(idx.count);
  return s;
}

base::Result<std::optional<ChunkIndex>> parseIndex(std::string_view stored) {
  if (!stored.starts_with(kIndexMarker)) return std::optional<ChunkIndex>{};
  const std::string_view rest = stored.substr(kIndexMarker.size());
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return base::fail(ErrIndexInvalid);
  const auto g = parseDecimal(rest.substr(0, colon));
  const auto n = parseDecimal(rest.substr(colon + 1));
  if (!g || !n || *g < 0 || *g >= kGenerations || *n < 1 || *n > kMaxChunks) return base::fail(ErrIndexInvalid);
  return std::optional<ChunkIndex>{ChunkIndex{static_cast<int>(*g), static_cast<int>(*n)}};
}

std::string chunkKey(std::string_view key, int generation, int n) {
  std::string k(key);
  k += '#';
  k += std::to_string(generation);
  k += '.';
  k += std::to_string(n);
  return k;
}

std::vector<std::size_t> chunkLengths(std::string_view value) {
  std::vector<std::size_t> lengths;
  std::size_t pos = 0;
  while (value.size() - pos > kChunkSize) {
    std::size_t cut = pos + kChunkSize;
    while (cut > pos && isContinuation(static_cast<unsigned char>(value[cut]))) --cut;
    // Not UTF-8 at all (a whole window of continuation bytes): cut the bytes
    // where they are; reassembly is byte-exact either way.
    if (cut == pos) cut = pos + kChunkSize;
    lengths.push_back(cut - pos);
    pos = cut;
  }
  lengths.push_back(value.size() - pos);
  return lengths;
}

base::Result<void> setChunked(Kv& kv, std::string_view key, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return base::fail(ErrInvalidData);
  auto old = readIndex(kv, key);
  if (!old) return base::fail(old.error());

  auto dropOld = [&] {
    if (*old) removeChunks(kv, key, (*old)->generation, (*old)->count);
  };

  if (value.size() <= kChunkSize) {
    if (auto r = kv.set(key, value); !r) return r;
    dropOld();
    return base::ok();
  }

  const std::vector<std::size_t> lengths = chunkLengths(value);
  if (lengths.size() > static_cast<std::size_t>(kMaxChunks)) return base::fail(ErrTooLarge);
  const int count = static_cast<int>(lengths.size());
  const int generation = *old ? ((*old)->generation + 1) % kGenerations : 0;

  std::size_t pos = 0;
  for (int n = 0; n < count; ++n) {
    if (auto r = kv.set(chunkKey(key, generation, n), value.substr(pos, lengths[n])); !r) {
      removeChunks(kv, key, generation, n);
      return r;
    }
    pos += lengths[n];
  }
  if (auto r = kv.set(key, formatIndex({generation, count})); !r) {
    removeChunks(kv, key, generation, count);
    return r;
  }
  dropOld();
  return base::ok();
}

base::Result<std::string> getChunked(Kv& kv, std::string_view key) {
  auto stored = kv.get(key);
  if (!stored) return stored;
  auto idx = parseIndex(*stored);
  if (!idx) {
    base::wipe(*stored);
    return base::fail(idx.error());
  }
  if (!*idx) return stored;

  std::string value;
  // Sized once, so no reallocation leaves an unwiped copy behind.
  value.reserve(static_cast<std::size_t>((*idx)->count) * kChunkSize);
  for (int n = 0; n < (*idx)->count; ++n) {
    auto chunk = kv.get(chunkKey(key, (*idx)->generation, n));
    if (!chunk) {
      base::wipe(value);
      return base::fail(ErrIncomplete);
    }
    base::Wiper w(*chunk);
    value += *chunk;
  }
  return value;
}

base::Result<void> deleteChunked(Kv& kv, std::string_view key) {
  auto old = readIndex(kv, key);
  if (!old) return base::fail(old.error());
  if (auto r = kv.remove(key); !r) return r;
  if (*old) removeChunks(kv, key, (*old)->generation, (*old)->count);
  return base::ok();
}

}  // namespace secret
