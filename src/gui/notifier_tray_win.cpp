#include <QSystemTrayIcon>

#include "gui/notifier.h"
#include "gui/ui_thread.h"

namespace gui {
namespace {

class TrayNotifier final : public Notifier {
 public:
  TrayNotifier(logging::Logger log, std::function<QSystemTrayIcon*()> tray)
      : log_(std::move(log)), tray_(std::move(tray)) {}

  // The update checker notifies from its own task; the icon is the
  // user-interface thread's.
  // The icon has one message at a time: a new one replaces the last,
  // whatever its kind.
  void Notify(const std::string&, const std::string& title, const std::string& text) override {
    callOnMain([log = log_, tray = tray_, title, text] {
      QSystemTrayIcon* icon = tray ? tray() : nullptr;
      if (icon == nullptr || !icon->isVisible()) {
        log.warn("desktop notification not shown: no tray icon", {logging::String("title", title)});
        return;
      }
      icon->showMessage(QString::fromStdString(title), QString::fromStdString(text), QSystemTrayIcon::Information);
    });
  }

 private:
  logging::Logger log_;
  std::function<QSystemTrayIcon*()> tray_;
};

}  // namespace

std::unique_ptr<Notifier> NewTrayNotifier(logging::Logger log, std::function<QSystemTrayIcon*()> tray) {
  return std::make_unique<TrayNotifier>(std::move(log), std::move(tray));
}

}  // namespace gui
