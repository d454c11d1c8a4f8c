#pragma once

#include <cstddef>
#include <cstdint>

#include "base/context.h"
#include "base/error.h"

namespace base {

// Fills `buf` from the operating system's cryptographically secure source.
Result<void> secureRandom(void* buf, std::size_t len);

// A uniformly distributed value in [0, n) from the secure source; 0 when
// n <= 0 or when the source fails.
Duration randomDuration(Duration n);

}  // namespace base
