/*
 * Runs libgcrypt's set-up behind a once flag, so concurrent callers block until it completes.
 */
#include "crypto/gcrypt_init.h"

#include <gcrypt.h>

#include <mutex>

namespace crypto {

void initGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;
    // Also initialises the library's internals, so it precedes the settings below.
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

}  // namespace crypto
