#pragma once

#include <string>

#include "base/error.h"
#include "netlock/policy.h"

namespace netlock {

// Address families a lookup asks for.
enum class LookupFamily { Any, V4, V6 };

// One blocking call to the operating system's resolver (getaddrinfo).
base::Result<std::vector<IPBytes>> osLookup(const std::string& host, LookupFamily family);

}  // namespace netlock
