#pragma once

#include <string>

namespace gui {

// Switches the application to the toolkit's built-in theme named by
// `theme` (trimmed, any case): "dark" or "light". Any other value, "system"
// included, leaves the current theme as it is: the platform's until one of
// the two was chosen, and that one until the next start.
void applyTheme(const std::string& theme);

}  // namespace gui
