#pragma once

#include "base/error.h"

namespace helper {

// Every transport failure of a call wraps this.
extern const base::Error ErrHelperUnavailable;

// Turns a call's error into the provisioning errors: an unreachable helper,
// a version mismatch or a refused user become ErrHelperRequired, an
// "unsupported" reply becomes ErrUnsupported; anything else is kept.
base::Error mapHelperError(const base::Error& err);

}  // namespace helper
