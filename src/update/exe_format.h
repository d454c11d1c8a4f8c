#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "update/update.h"

namespace update {

// How much of a file's beginning is looked at. Linkers put the PE header
// within the first few hundred bytes; one placed further is refused.
inline constexpr std::size_t kExecutableHeadBytes = 64u << 10;

// Whether `head`, the beginning of a file, is the beginning of an
// executable that `platform` loads: an ELF header on Linux; on Windows "MZ"
// whose 32-bit offset at 0x3c points at "PE\0\0" inside `head`.
bool isExecutableFor(std::string_view head, Platform platform);

// "Linux" or "Windows", and the header that `isExecutableFor` looks for.
std::string_view platformName(Platform platform);
std::string_view executableHeaderName(Platform platform);

}  // namespace update
