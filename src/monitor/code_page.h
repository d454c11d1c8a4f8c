#pragma once

#include <string>
#include <string_view>

namespace monitor {

// Windows only. Console programs such as rasdial print in the OEM code
// page (CP_OEMCP) when their output goes to a pipe, not in UTF-8.
inline constexpr unsigned kOEMCodePage = 1;

// Bytes in a Windows code page as UTF-8; bytes the code page does not map
// become its default character.
std::string utf8FromCodePage(std::string_view bytes, unsigned codePage);

}  // namespace monitor
