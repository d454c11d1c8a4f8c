#include "gui/settings/form_rules.h"

#include <charconv>

#include "base/text.h"

namespace gui {

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  const std::string t = base::trimmed(text);
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes a "-" itself but neither a "+" nor a second sign.
  if (digits.empty() || digits.front() == '+' || (t.front() == '+' && digits.front() == '-')) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::int64_t atoiSafe(std::string_view text, std::int64_t fallback) {
  const auto v = parseDecimal(text);
  return v && *v >= 1 ? *v : fallback;
}

bool validAlertMinText(std::string_view text) {
  const auto v = parseDecimal(text);
  return v && *v >= 0 && *v <= kMaxAlertMinSec;
}

std::string alertMinValidationText() {
  return "enter a whole number of seconds from 0 to " + std::to_string(kMaxAlertMinSec);
}

std::string soundPathFromDialog(std::string path) {
  const bool drive = path.size() >= 3 && path[0] == '/' &&
                     ((path[1] >= 'A' && path[1] <= 'Z') || (path[1] >= 'a' && path[1] <= 'z')) && path[2] == ':';
  if (drive) path.erase(0, 1);
  return path;
}

}  // namespace gui
