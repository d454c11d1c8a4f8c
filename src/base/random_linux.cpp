/*
 * Fills the buffer from getrandom, which may deliver fewer bytes than asked or be interrupted, so
 * the loop carries on from where it stopped.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/random.h"

namespace base {

Result<void> secureRandom(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    const ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("read secure random: ") + std::strerror(errno));
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return ok();
}

}  // namespace base
