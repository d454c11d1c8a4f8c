/*
 * Turns the header's version constants into fresh strings for callers.
 */
#include "version/version.h"

namespace version {

std::string FullVersion() { return std::string(kMajor) + "." + kMinor + "." + kPatch; }
std::string Patch() { return kPatch; }

}  // namespace version
