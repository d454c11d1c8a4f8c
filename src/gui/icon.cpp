#include "gui/icon.h"

#include <QDir>

// The resources of a static library register only when asked for.
static void initResources() {
  Q_INIT_RESOURCE(gui);
}

namespace gui {

QPixmap builtinIcon() {
  initResources();
  return QPixmap(":/vpn.png");
}

}  // namespace gui
