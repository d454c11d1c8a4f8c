/*
 * Joins path parts, skipping empty ones and adding a separator only after non-empty text that
 * lacks one.
 */
#include "base/known_folders.h"

namespace base {

std::string joinPath(std::initializer_list<std::string> parts) {
  const std::string sep = pathSeparator();
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty() && !out.ends_with(sep) && !out.ends_with("/")) out += sep;
    out += p;
  }
  return out;
}

}  // namespace base
