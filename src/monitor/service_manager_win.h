#pragma once

// The Service Control Manager backend's listing loop, apart from the system
// call so that tests can drive it. Windows only.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace monitor::scm {

// The service list starts at 64 KiB and never grows past 16 MiB.
inline constexpr std::uint32_t kInitialListBuffer = 65536;
inline constexpr std::uint32_t kMaxListBuffer = 0x1000000;

// One EnumServicesStatusExW call (SC_ENUM_PROCESS_INFO records) into
// `buffer` of `size` bytes; returns the Win32 error code, 0 on success.
using EnumCall = std::function<std::uint32_t(std::uint8_t* buffer, std::uint32_t size, std::uint32_t* bytesNeeded,
                                             std::uint32_t* returned, std::uint32_t* resumeHandle)>;

// The listing of ServiceManager::List over any enumerator.
base::Result<std::vector<std::string>> listServices(const EnumCall& call, const std::string& prefix);

}  // namespace monitor::scm
