/*
 * Fills the buffer in chunks of at most 0x40000000 bytes, because BCryptGenRandom takes a 32-bit
 * length while size_t can be wider.
 */
#include <windows.h>
#include <bcrypt.h>

#include "base/random.h"

namespace base {

Result<void> secureRandom(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    const ULONG chunk = len > 0x40000000 ? 0x40000000 : static_cast<ULONG>(len);
    const NTSTATUS st = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return fail("read secure random: BCryptGenRandom failed");
    p += chunk;
    len -= chunk;
  }
  return ok();
}

}  // namespace base
