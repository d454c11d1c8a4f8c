#include "base/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Every byte a buffer ever held counts, not only those inside its current
// size: a secret shortened before it is wiped leaves its tail behind the
// size. The storage stays owned by the container after the wipe, so reading
// it back is reading live memory.
template <class Container>
void expectWholeBufferWiped(Container& c, std::size_t heldBytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(c.data());
  const std::size_t capacityBytes = c.capacity() * sizeof(typename Container::value_type);
  ASSERT_GE(capacityBytes, heldBytes);
  base::wipe(c);
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(c.data()), data) << "the buffer is kept, not reallocated";
  EXPECT_TRUE(std::all_of(data, data + capacityBytes, [](unsigned char b) { return b == 0; }));
}

TEST(WipeTest, CoversTheCapacityNotOnlyTheSize) {
  std::string s(200, 'S');
  s.resize(3);
  expectWholeBufferWiped(s, 200);

  std::vector<std::uint8_t> v(64, 0xAB);
  v.resize(1);
  expectWholeBufferWiped(v, 64);

  std::u16string u(50, u'\u00e9');
  u.resize(2);
  expectWholeBufferWiped(u, 100);

  std::string shortString = "pw";  // in the string object itself
  expectWholeBufferWiped(shortString, 2);
}

TEST(WipeTest, ReserveWipedKeepsTheContent) {
  std::string s = "line one\n";
  s.reserve(32);
  base::reserveWiped(s, 4096);
  EXPECT_GE(s.capacity(), 4096u);
  EXPECT_EQ(s, "line one\n");
  const char* data = s.data();
  base::reserveWiped(s, 16);  // already large enough: nothing moves
  EXPECT_EQ(s.data(), data);
}

}  // namespace
