#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "secret/kv.h"

// Values longer than one credential can hold are split into numbered chunk
// credentials plus an index credential under the value's own key. New chunks
// go under a new generation and the index is switched only after all of them
// exist, so a reader sees either the complete old or the complete new value.
namespace secret {

inline constexpr std::size_t kChunkSize = 2000;
inline constexpr int kMaxChunks = 32;
inline constexpr int kGenerations = 33;  // 0 ... 32, wrapping
// NUL + "telvix-chunks:", 15 bytes.
inline constexpr std::string_view kIndexMarker{"\0telvix-chunks:", 15};

struct ChunkIndex {
  int generation = 0;
  int count = 0;
};

// The index value for a generation and chunk count.
std::string formatIndex(ChunkIndex idx);
// nullopt for a plain value; ErrIndexInvalid for a value that starts with
// the marker but is not a valid index.
base::Result<std::optional<ChunkIndex>> parseIndex(std::string_view stored);
// Key of chunk n of generation g.
std::string chunkKey(std::string_view key, int generation, int n);
// Cuts a value into chunks of at most kChunkSize bytes without splitting a
// UTF-8 character; returns the cut positions' lengths.
std::vector<std::size_t> chunkLengths(std::string_view value);

base::Result<void> setChunked(Kv& kv, std::string_view key, std::string_view value);
base::Result<std::string> getChunked(Kv& kv, std::string_view key);
base::Result<void> deleteChunked(Kv& kv, std::string_view key);

}  // namespace secret
