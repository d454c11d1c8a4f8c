#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>
#include <map>

#include "gui/notifier.h"
#include "gui/ui_thread.h"

namespace gui {
namespace {

// What the notifier keeps between calls, on the user-interface thread only;
// shared with the calls still on their way, which may outlive the notifier.
struct NotifyState {
  logging::Logger log;
  std::map<std::string, quint32>
      lastID; // per kind: the service's id of the last one
};

void send(const std::shared_ptr<NotifyState> &state, const std::string &kind,
          const std::string &title, const std::string &text) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    state->log.warn(
        "failed to send desktop notification",
        {logging::String("error", bus.lastError().message().toStdString())});
    return;
  }
  const auto it = state->lastID.find(kind);
  const quint32 replaces = it == state->lastID.end() ? 0 : it->second;
  QDBusMessage m = QDBusMessage::createMethodCall(
      "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify");
  m << QString("Telvix") << replaces << QString("telvix")
    << QString::fromStdString(title) << QString::fromStdString(text)
    << QStringList() << QVariantMap() << qint32(-1);
  // The service may be slow or absent: the reply, with the id the next
  // notification of this kind replaces, is taken when it comes.
  auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(m));
  QObject::connect(
      watcher, &QDBusPendingCallWatcher::finished, watcher,
      [state, kind, watcher] {
        const QDBusPendingReply<quint32> reply = *watcher;
        if (reply.isError()) {
          state->log.warn("failed to send desktop notification",
                          {logging::String(
                              "error", reply.error().message().toStdString())});
        } else {
          state->lastID[kind] = reply.value();
        }
        watcher->deleteLater();
      });
}

class DBusNotifier final : public Notifier {
public:
  explicit DBusNotifier(logging::Logger log)
      : state_(std::make_shared<NotifyState>(NotifyState{std::move(log), {}})) {
  }

  // The update checker notifies from its own task: the call and the ids
  // belong to the user-interface thread.
  void Notify(const std::string &kind, const std::string &title,
              const std::string &text) override {
    callOnMain([state = state_, kind, title, text] {
      send(state, kind, title, text);
    });
  }

private:
  std::shared_ptr<NotifyState> state_;
};

} // namespace

std::unique_ptr<Notifier> NewDBusNotifier(logging::Logger log) {
  return std::make_unique<DBusNotifier>(std::move(log));
}

} // namespace gui
