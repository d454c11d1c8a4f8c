#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gui {

// The trimmed text as a decimal integer: an optional "+" or "-", then
// digits only, within the signed 64-bit range.
std::optional<std::int64_t> parseDecimal(std::string_view text);

// The whole-number rule of the settings forms: the parsed text when it is
// at least 1, else `fallback`. A count or an interval of 0 can therefore
// never be typed in.
std::int64_t atoiSafe(std::string_view text, std::int64_t fallback);

// The minimum alert time field is valid when its text is a whole number of
// seconds from 0 to kMaxAlertMinSec.
inline constexpr std::int64_t kMaxAlertMinSec = 3600;
bool validAlertMinText(std::string_view text);
std::string alertMinValidationText();

// A path from the file dialog as the sound player wants it: a URI-style
// "/C:/..." loses its leading slash.
std::string soundPathFromDialog(std::string path);

}  // namespace gui
