/*
 * Checks how KeyringStore keeps secrets that are too long for one keyring entry, using an
 * in-memory keyring whose entries can be inspected and whose writes can be made to fail. A long
 * value is cut into chunks stored under the key plus "#generation.number", while the key itself
 * holds an index with the generation and the chunk count. A rewrite uses the next generation and
 * switches the index over to it, so the old value stays whole until then. The tests look at the
 * raw entries as well as at what Get returns, since leftover chunks would not show in the value.
 */
#include "secret/chunked.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "secret/secret.h"
#include "support/fake_kv.h"

namespace secret {
namespace {

using testsupport::MemoryKv;

const Ref kRef{"0123456789abcdef0123456789abcdef", "ovpn_client_key"};
// Written out rather than derived from kRef, so a change in the key layout fails the tests.
const std::string kKey = "connection/0123456789abcdef0123456789abcdef/ovpn_client_key";

std::string text(std::size_t n, char c = 'x') { return std::string(n, c); }

// Distinct bytes per position, so a value stitched from two writes differs
// from both.
std::string pattern(std::size_t n, char base) {
  std::string s(n, base);
  // The period of 23 does not divide the chunk size: 2000 % 23 is 22, so with base 'a' chunk 0
  // starts with 'a' and chunk 1 with 'w', and swapped chunks would show. Bases 'a' and 'A' share
  // no byte at all.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(base + static_cast<char>(i % 23));
  return s;
}

class ChunkedTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryKv> kv = std::make_shared<MemoryKv>();
  KeyringStore store{kv};

  // A missing entry and an index that parseIndex rejects both come back as nullopt.
  std::optional<ChunkIndex> index() {
    const auto entries = kv->entries();
    const auto it = entries.find(kKey);
    if (it == entries.end()) return std::nullopt;
    auto idx = parseIndex(it->second);
    return idx ? *idx : std::nullopt;
  }
  std::set<std::string> chunkKeys() {
    std::set<std::string> keys;
    for (const auto& [k, v] : kv->entries()) {
      if (k.starts_with(kKey + "#")) keys.insert(k);
    }
    return keys;
  }
};

TEST_F(ChunkedTest, SizesAroundTheChunkLimit) {
  struct Case {
    std::size_t size;
    int chunks;  // 0: stored plain
  };
  // A value of exactly 2000 bytes still fits in one plain entry. One byte more needs an index and
  // two chunks, and 4001 bytes are cut into 2000, 2000 and 1. The largest value, 64000 bytes,
  // fills 32 chunks.
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2000, 0}, Case{2001, 2}, Case{4000, 2}, Case{4001, 3},
                       Case{64000, 32}}) {
    SCOPED_TRACE(c.size);
    auto fresh = std::make_shared<MemoryKv>();
    KeyringStore s(fresh);
    const std::string v = pattern(c.size, 'a');
    ASSERT_TRUE(s.Set(kRef, v).has_value());
    const auto entries = fresh->entries();
    if (c.chunks == 0) {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries.at(kKey), v);
    } else {
      // The length 17 is given because the marker starts with a NUL, at which a plain C string
      // would end.
      EXPECT_EQ(entries.at(kKey), std::string("\0telvix-chunks:0:", 17) + std::to_string(c.chunks));
      EXPECT_EQ(entries.size(), static_cast<std::size_t>(c.chunks) + 1);
      EXPECT_EQ(entries.at(kKey + "#0.0"), v.substr(0, 2000));
    }
    EXPECT_EQ(s.Get(kRef).value(), v);
    EXPECT_TRUE(s.Has(kRef));
  }
}

TEST_F(ChunkedTest, TooLargeIsRefusedBeforeAnyWrite) {
  auto r = store.Set(kRef, text(64001));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "store connection secret: secret is larger than 62 KiB");
  EXPECT_TRUE(base::is(r.error(), ErrTooLarge));
  EXPECT_TRUE(kv->entries().empty());
  EXPECT_EQ(kv->sets(), 0);
}

TEST_F(ChunkedTest, NulIsRefused) {
  // The index marker itself begins with a NUL, so refusing NUL in values keeps a plain secret from
  // being taken for an index.
  auto r = store.Set(kRef, std::string("ab\0cd", 5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "store connection secret: secret contains invalid data");
  EXPECT_TRUE(kv->entries().empty());
}

TEST_F(ChunkedTest, MultiByteCharacterIsNotSplit) {
  // "€" is three bytes; placed at 1999..2001 it straddles the cut.
  const std::string v = text(1999, 'a') + "\xE2\x82\xAC" + text(2500, 'b') + "\xF0\x9F\x94\x91";
  ASSERT_TRUE(store.Set(kRef, v));
  const auto entries = kv->entries();
  // The cut moves back from 2000 to 1999, so the first chunk is one byte short and the whole
  // character opens the second.
  EXPECT_EQ(entries.at(kKey + "#0.0"), text(1999, 'a'));
  EXPECT_TRUE(entries.at(kKey + "#0.1").starts_with("\xE2\x82\xAC"));
  for (const auto& [k, chunk] : entries) EXPECT_LE(chunk.size(), kChunkSize) << k;
  EXPECT_EQ(store.Get(kRef).value(), v);
}

TEST_F(ChunkedTest, BytesWithoutCharacterBoundaryAreCutWhereTheyAre) {
  // 0x80 is a UTF-8 continuation byte, so stepping back never finds the start of a character. The
  // cuts then stay at the full size: 2000, 2000 and 500 bytes.
  const std::string v = text(4500, '\x80');
  ASSERT_TRUE(store.Set(kRef, v));
  EXPECT_EQ(index()->count, 3);
  EXPECT_EQ(store.Get(kRef).value(), v);
}

TEST_F(ChunkedTest, RewritesMoveThroughGenerationsAndWrap) {
  for (int i = 0; i < 35; ++i) {
    const std::string v = pattern(2001 + static_cast<std::size_t>(i), 'a');
    ASSERT_TRUE(store.Set(kRef, v));
    // Generations run from 0 to 32, so the rewrite with i = 33 is back at 0 and the last one, i =
    // 34, uses 1.
    const int want = i % 33;
    ASSERT_EQ(index()->generation, want);
    // Comparing the full set also proves that the chunks of the generation before are gone.
    EXPECT_EQ(chunkKeys(), (std::set<std::string>{kKey + "#" + std::to_string(want) + ".0",
                                                  kKey + "#" + std::to_string(want) + ".1"}));
    EXPECT_EQ(store.Get(kRef).value(), v);
  }
}

TEST_F(ChunkedTest, ShortRewriteRemovesOldChunks) {
  ASSERT_TRUE(store.Set(kRef, text(5000)));
  ASSERT_TRUE(store.Set(kRef, "short"));
  EXPECT_EQ(kv->entries(), (MemoryKv::Entries{{kKey, "short"}}));
  ASSERT_TRUE(store.Set(kRef, text(2500)));
  EXPECT_EQ(index()->generation, 0);  // a plain value carries no generation
}

TEST_F(ChunkedTest, DeleteRemovesIndexAndChunks) {
  ASSERT_TRUE(store.Set(kRef, text(6000)));
  ASSERT_TRUE(store.Delete(kRef));
  EXPECT_TRUE(kv->entries().empty());
  auto again = store.Delete(kRef);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "delete connection secret: secret not found in keyring");
  EXPECT_TRUE(base::is(again.error(), ErrNotFound));
  EXPECT_FALSE(store.Has(kRef));
  auto get = store.Get(kRef);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().message(), "read connection secret: secret not found in keyring");
}

TEST_F(ChunkedTest, MalformedIndexIsReportedByEveryOperation) {
  // The first three are out of range: generation 33, no chunks, and 33 chunks. The others break
  // the form of two numbers with one colon between them.
  for (const std::string rest : {"33:2", "0:0", "0:33", "-1:2", "1", "a:2", "1:b", "1:2:3", "--1:2", " 1:2", ":"}) {
    SCOPED_TRACE(rest);
    // Put straight into the keyring, since the store would refuse a value with a NUL.
    kv->put(kKey, std::string(kIndexMarker) + rest);
    const std::string want = "stored secret index is invalid";
    auto g = store.Get(kRef);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), "read connection secret: " + want);
    auto s = store.Set(kRef, "new");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "store connection secret: " + want);
    auto d = store.Delete(kRef);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "delete connection secret: " + want);
    EXPECT_TRUE(base::is(d.error(), ErrIndexInvalid));
  }
  // The boundaries themselves are valid.
  for (const std::string rest : {"32:1", "0:32", "+3:2", "007:2"}) {
    // 32 is the highest generation and also the highest count; a leading plus or leading zeros do
    // no harm.
    SCOPED_TRACE(rest);
    EXPECT_TRUE(parseIndex(std::string(kIndexMarker) + rest).has_value());
  }
}

TEST_F(ChunkedTest, MissingChunkMakesTheValueIncomplete) {
  ASSERT_TRUE(store.Set(kRef, text(4500)));
  ASSERT_TRUE(kv->remove(kKey + "#0.2"));
  auto g = store.Get(kRef);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "read connection secret: stored secret is incomplete");
  // Has needs the whole value to be readable; an index alone is not enough.
  EXPECT_FALSE(store.Has(kRef));
}

// Every write of a new value (chunk or index) is failed in turn: the old
// value stays readable and no chunk of the failed generation remains.
TEST_F(ChunkedTest, FailedWriteLeavesPreviousValue) {
  struct Case {
    const char* name;
    std::size_t oldSize, newSize;
  };
  for (const Case c : {Case{"chunked to chunked", 4500, 7000}, Case{"plain to chunked", 100, 5000},
                       Case{"chunked to plain", 5000, 10}, Case{"nothing to chunked", 0, 4100}}) {
    const std::string oldV = pattern(c.oldSize, 'a');
    const std::string newV = pattern(c.newSize, 'A');
    // A chunked value takes one write per chunk and one for the index, so 7000 bytes need 4 + 1 =
    // 5 writes; a plain value needs a single one.
    const int writes = static_cast<int>(chunkLengths(newV).size()) + (c.newSize > kChunkSize ? 1 : 0);
    for (int k = 1; k <= writes; ++k) {
      SCOPED_TRACE(std::string(c.name) + ", failing write " + std::to_string(k));
      auto fresh = std::make_shared<MemoryKv>();
      KeyringStore s(fresh);
      // Size 0 stands for no stored value here, not for an empty one.
      if (c.oldSize > 0) {
        ASSERT_TRUE(s.Set(kRef, oldV));
      }
      const auto before = fresh->entries();
      // Armed after the old value is stored, so k counts the writes of the new value alone.
      fresh->failSetAt(k);
      auto r = s.Set(kRef, newV);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "store connection secret: injected write failure");
      EXPECT_EQ(fresh->entries(), before);
      if (c.oldSize > 0) {
        EXPECT_EQ(s.Get(kRef).value(), oldV);
      }
    }
  }
}

// A reader that looks at the keyring between any two operations of a
// writer (as another process could) sees the old or the new value, never
// a mixture.
TEST_F(ChunkedTest, ReaderBetweenAnyTwoWriterStepsSeesOldOrNew) {
  for (const auto& [oldSize, newSize] : std::vector<std::pair<std::size_t, std::size_t>>{
           {6000, 6500}, {6000, 30}, {30, 6000}, {64000, 64000}}) {
    const std::string oldV = pattern(oldSize, 'a');
    const std::string newV = pattern(newSize, 'A');
    auto fresh = std::make_shared<MemoryKv>();
    KeyringStore s(fresh);
    ASSERT_TRUE(s.Set(kRef, oldV));
    std::vector<MemoryKv::Entries> states;
    // Registered after the first Set, so only the steps of the rewrite are recorded.
    fresh->onChange([&](const MemoryKv::Entries& e) { states.push_back(e); });
    ASSERT_TRUE(s.Set(kRef, newV));
    ASSERT_FALSE(states.empty());
    for (std::size_t i = 0; i < states.size(); ++i) {
      MemoryKv snapshot(states[i]);
      // Reads a copy of the state directly, without the store, so no lock can hide a state that
      // another process could see.
      auto v = getChunked(snapshot, kKey);
      ASSERT_TRUE(v) << "state " << i;
      EXPECT_TRUE(*v == oldV || *v == newV) << "state " << i << " of " << oldSize << " -> " << newSize;
    }
    EXPECT_EQ(s.Get(kRef).value(), newV);
  }
}

TEST_F(ChunkedTest, FailedCleanupLeavesOrphansThatAreNeverRead) {
  ASSERT_TRUE(store.Set(kRef, pattern(4500, 'a')));  // generation 0
  kv->failRemoveAt(1);
  const std::string v1 = pattern(4200, 'b');
  // Set still succeeds, because the new value is already in place when the cleanup fails.
  ASSERT_TRUE(store.Set(kRef, v1));  // generation 1; removing chunk 0.0 fails
  EXPECT_TRUE(kv->contains(kKey + "#0.0"));
  EXPECT_EQ(store.Get(kRef).value(), v1);
  // Wrapping around to generation 0 again overwrites the orphan.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(store.Set(kRef, pattern(4100 + static_cast<std::size_t>(i), 'c')));
  // The 32 rewrites start from generation 1: 31 of them lead up to 32, and the last one wraps to
  // 0. That one has i = 31, hence 4100 + 31 = 4131 bytes.
  EXPECT_EQ(index()->generation, 0);
  EXPECT_EQ(store.Get(kRef).value(), pattern(4131, 'c'));
}

TEST_F(ChunkedTest, StoresShareOneLock) {
  // A second store over the same keyring. Without a lock common to both, a reader could fetch an
  // index and then find its chunks already removed by the writer.
  auto other = KeyringStore(kv);
  // The two values take five and four chunks, so each write also changes the count.
  const std::string a = pattern(9000, 'a'), b = pattern(7000, 'A');
  ASSERT_TRUE(store.Set(kRef, a));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(other.Set(kRef, i % 2 == 0 ? b : a));
    stop = true;
  });
  int reads = 0;
  while (!stop) {
    auto v = store.Get(kRef);
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_TRUE(*v == a || *v == b);
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace secret
