#pragma once

#include <functional>
#include <memory>
#include <string>

#include "logging/logger.h"

class QSystemTrayIcon;

namespace gui {

// The kinds of notification: a new one replaces the one of its kind still
// on screen, so a flapping VPN leaves one bubble, not a stack of them.
inline constexpr const char* kNotifyVPN = "vpn";
inline constexpr const char* kNotifyTray = "tray";
inline constexpr const char* kNotifyUpdate = "update";

// Desktop notifications.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void Notify(const std::string& kind, const std::string& title, const std::string& text) = 0;
};

#if defined(_WIN32)
// Windows shows notifications as messages of the program's tray icon (a
// toast on Windows 10 and later); `tray` gives the icon when there is one.
// Notify may be called from any thread: the message is shown from the
// user-interface thread. Without a tray icon it is logged as not shown.
std::unique_ptr<Notifier> NewTrayNotifier(logging::Logger log, std::function<QSystemTrayIcon*()> tray);
#else
// The freedesktop notification service on the session bus: each kind
// passes the id of its previous notification as the one to replace. Notify
// may be called from any thread; the call is made from the user-interface
// thread without waiting for it. A missing service is logged once per
// failure and otherwise ignored.
std::unique_ptr<Notifier> NewDBusNotifier(logging::Logger log);
#endif

}  // namespace gui
