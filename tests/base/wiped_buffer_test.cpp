#include "base/wiped_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace {

// Hands out blocks from the heap and, when a block comes back, notes
// whether any byte of it was left non-zero.
struct Released {
  int blocks = 0;
  int withData = 0;
};
Released released;

template <class T>
struct CheckingUpstream {
  using value_type = T;
  CheckingUpstream() = default;
  template <class U>
  CheckingUpstream(const CheckingUpstream<U>&) {}

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    ++released.blocks;
    if (std::any_of(bytes, bytes + n * sizeof(T), [](unsigned char b) { return b != 0; })) ++released.withData;
    std::allocator<T>().deallocate(p, n);
  }
  bool operator==(const CheckingUpstream&) const = default;
};

using Checked = std::vector<char, base::WipingAllocator<char, CheckingUpstream<char>>>;

void append(Checked& b, std::string_view s) {
  b.insert(b.end(), s.begin(), s.end());
}

TEST(WipedBuffer, NoBlockIsReleasedWithSecretBytesInIt) {
  const std::string_view secret = "-----BEGIN PRIVATE KEY-----MIIEvQIBADANBgkqhkiG9w0BAQEFAASC";
  struct Case {
    const char* name;
    std::function<void(Checked&)> use;
  } cases[] = {
      {"GrownByAppending",
       [&](Checked& b) {
         for (int i = 0; i < 200; ++i) append(b, secret);
       }},
      {"ClearedBeforeItGoes",
       [&](Checked& b) {
         append(b, secret);
         b.clear();
       }},
      {"Shrunk",
       [&](Checked& b) {
         b.reserve(4096);
         append(b, secret);
         b.shrink_to_fit();
       }},
      {"Copied",
       [&](Checked& b) {
         append(b, secret);
         Checked copy = b;
         copy.push_back('\n');
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    released = {};
    {
      Checked b;
      c.use(b);
    }
    EXPECT_GT(released.blocks, 0);
    EXPECT_EQ(released.withData, 0);
  }
}

}  // namespace
