#include "version/version.h"

namespace version {

std::string FullVersion() { return std::string(kMajor) + "." + kMinor + "." + kPatch; }
std::string Build() { return kPatch; }

}  // namespace version
