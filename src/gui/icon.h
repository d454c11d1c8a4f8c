#pragma once

#include <QPixmap>

namespace gui {

// The built-in icon "vpn.png" (512x512 with alpha); null when missing.
QPixmap builtinIcon();

}  // namespace gui
