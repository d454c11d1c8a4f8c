#pragma once

// Shared by the Windows backends of this module only.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace helper::win {

// The user SID of an access token (a HANDLE) in its string form. Errors:
// the token cannot be read, or it names no user.
base::Result<std::string> tokenUserSID(void* token);

}  // namespace helper::win
