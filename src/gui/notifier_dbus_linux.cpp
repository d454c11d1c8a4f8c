#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include "gui/notifier.h"

namespace gui {
namespace {

class DBusNotifier final : public Notifier {
 public:
  explicit DBusNotifier(logging::Logger log) : log_(std::move(log)) {}

  // Sent without waiting for the reply: the service may be slow or absent,
  // and the user-interface thread must not wait for it.
  void Notify(const std::string& title, const std::string& text) override {
    QDBusMessage m = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                    "org.freedesktop.Notifications", "Notify");
    m << QString("Telvix") << quint32(0) << QString("telvix") << QString::fromStdString(title)
      << QString::fromStdString(text) << QStringList() << QVariantMap() << qint32(-1);
    if (!QDBusConnection::sessionBus().send(m)) {
      log_.warn("failed to send desktop notification",
                {logging::String("error", QDBusConnection::sessionBus().lastError().message().toStdString())});
    }
  }

 private:
  logging::Logger log_;
};

}  // namespace

std::unique_ptr<Notifier> NewDBusNotifier(logging::Logger log) {
  return std::make_unique<DBusNotifier>(std::move(log));
}

}  // namespace gui
