#pragma once

#include <string>

namespace version {

inline constexpr const char* kMajor = "1";
inline constexpr const char* kMinor = "0";
inline constexpr const char* kPatch = "40";

// "1.0.40": the program version everywhere it is shown or compared.
std::string FullVersion();
// The patch part alone, reported as the build number ("build" in logs).
std::string Patch();

}  // namespace version
