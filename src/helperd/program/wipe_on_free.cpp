// The service runs as root (LocalSystem) and handles tunnel keys, passwords
// and certificates: every block the C++ runtime hands back is overwritten
// with zeros first, so no copy of a secret outlives its use in freed memory,
// whichever code made it (the JSON reader's buffers as they grow, strings
// built for a configuration file, copies inside the standard library).
// Only this program replaces its allocation functions; the service's
// library and its tests keep the standard ones.
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/encoding.h"

namespace {

void* allocate(std::size_t n) {
  for (;;) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) throw std::bad_alloc();
    h();
  }
}

// The whole block the allocator gave out, not only what was asked for.
std::size_t blockSize(void* p) {
#if defined(_WIN32)
  return ::_msize(p);
#else
  return ::malloc_usable_size(p);
#endif
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  base::wipe(p, blockSize(p));
  std::free(p);
}

// Over-aligned blocks come from the same allocator: a larger block, the
// aligned address inside it, and the block's own address stored just
// before that, so that releasing wipes and frees the whole block.
void* allocateAligned(std::size_t n, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  char* raw = static_cast<char*>(allocate(n + a + sizeof(void*)));
  const auto at = (reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*) + a - 1) & ~(std::uintptr_t{a} - 1);
  void* aligned = reinterpret_cast<void*>(at);
  std::memcpy(static_cast<char*>(aligned) - sizeof(void*), &raw, sizeof raw);
  return aligned;
}

void releaseAligned(void* p) noexcept {
  if (p == nullptr) return;
  void* raw = nullptr;
  std::memcpy(&raw, static_cast<char*>(p) - sizeof(void*), sizeof raw);
  release(raw);
}

}  // namespace

void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}

void* operator new(std::size_t n, std::align_val_t a) {
  return allocateAligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocateAligned(n, a);
}
void operator delete(void* p, std::align_val_t) noexcept {
  releaseAligned(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  releaseAligned(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  releaseAligned(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  releaseAligned(p);
}
