#pragma once

#include <QPoint>
#include <QSize>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "winplace/winplace.h"

class QWidget;

namespace gui {

// Reading and moving the main window on screen. On Windows the window is
// found by its title through winplace; on Linux the toolkit's own geometry
// is used.
class Placement {
 public:
  virtual ~Placement() = default;
  virtual std::optional<winplace::Rect> VirtualScreen() = 0;
  virtual std::optional<QPoint> WindowPosition() = 0;
  virtual void MoveWindow(QPoint to) = 0;
};

std::unique_ptr<Placement> NewPlacement(QWidget* window, std::string title);

}  // namespace gui
