#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "vpnconn/connection.h"

namespace gui {

// The "Connections" tab as the settings dialog sees it. The connection
// editor implements it; the dialog only places its widget, asks it to save
// the shown connection on Save and learns which connection the user made
// active.
class ConnectionTab {
 public:
  virtual ~ConnectionTab() = default;

  // The tab's content; owned by the editor until the dialog adds it to its
  // tab widget (Qt parenting takes over from there).
  virtual QWidget* Content() = 0;

  // Saves the connection shown in the form through the connection service.
  // A form error is shown in the editor's error label and returned.
  virtual std::optional<base::Error> SaveCurrentConnection() = 0;
};

// Builds the editor for one opening of the settings dialog. `activeID` is
// the connection the monitor watches (empty when none); `onActiveChange`
// is called with the connection the user makes the active one.
using ConnectionTabFactory = std::function<std::unique_ptr<ConnectionTab>(
    QWidget* parent, std::string activeID, std::function<void(const vpnconn::Connection&)> onActiveChange)>;

}  // namespace gui
