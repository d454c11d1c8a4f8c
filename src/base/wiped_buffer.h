#pragma once

#include <memory>
#include <vector>

#include "base/encoding.h"

namespace base {

// Overwrites every block with zeros before handing it back to `Upstream`, so
// a container of secret bytes leaves no copy behind when it grows, shrinks,
// is copied or goes away, whatever its size was at that moment.
template <class T, class Upstream = std::allocator<T>>
class WipingAllocator {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = WipingAllocator<U, typename std::allocator_traits<Upstream>::template rebind_alloc<U>>;
  };

  WipingAllocator() = default;
  template <class U, class V>
  WipingAllocator(const WipingAllocator<U, V>& other) : upstream_(other.upstream()) {}

  T* allocate(std::size_t n) { return upstream_.allocate(n); }
  void deallocate(T* p, std::size_t n) {
    wipe(p, n * sizeof(T));
    upstream_.deallocate(p, n);
  }

  const Upstream& upstream() const { return upstream_; }
  template <class U, class V>
  bool operator==(const WipingAllocator<U, V>& other) const {
    return upstream_ == other.upstream();
  }

 private:
  Upstream upstream_;
};

// Bytes that may hold secrets (a request line carrying tunnel keys or a
// certificate passphrase). Unlike a std::string it has no inline buffer, so
// every byte lives in a block the allocator wipes.
using WipedBytes = std::vector<char, WipingAllocator<char>>;

}  // namespace base
