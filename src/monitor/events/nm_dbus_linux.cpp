#include <gio/gio.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>

#include "monitor/events/linux.h"

namespace monitor::events {
namespace {

constexpr const char* kNMName = "org.freedesktop.NetworkManager";
// Reconnecting to a system bus that went away: first after a second, then
// less and less often. A bus that is back is used at the next try.
constexpr guint kFirstRetryMs = 1000;
constexpr guint kLastRetryMs = 60000;

std::string takeError(GError* err) {
  std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return text;
}

// NetworkManager's signals on a private connection to the system bus
// (closing it is ours alone), dispatched on a main loop that runs on the
// source's thread. The signals are matched by NetworkManager's well-known
// name, so they come whenever it runs: a NetworkManager that starts after
// the monitor (or restarts) is heard from then on, and its coming and going
// is a notice of its own. A system bus that goes away is reported once and
// connected to again.
class NetworkManagerSource final : public Source {
 public:
  ~NetworkManagerSource() override { Stop(); }

  base::Result<void> Start(std::function<void()> changed, std::function<void(const base::Error&)> broken) override {
    changed_ = std::move(changed);
    broken_ = std::move(broken);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_context_push_thread_default(context_);
    auto connected = connect();
    g_main_context_pop_thread_default(context_);
    if (!connected) {
      release();
      return connected;
    }
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    return base::ok();
  }

  void Stop() override {
    if (thread_.joinable()) {
      g_main_loop_quit(loop_);
      thread_.join();
    }
    release();
  }

 private:
  // Connects and subscribes; runs with the source's context as the
  // thread's default, so that the signals come to its loop.
  base::Result<void> connect() {
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (address == nullptr) return base::fail("system bus address: " + takeError(err));
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    if (bus == nullptr) return base::fail("connect to the system bus: " + takeError(err));
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    bus_ = bus;
    closedHandler_ = g_signal_connect(bus_, "closed", G_CALLBACK(&NetworkManagerSource::onClosed), this);
    // An active connection (a VPN among them) changing state, the older VPN
    // plugin signal some NetworkManager versions still send, and
    // NetworkManager itself starting or stopping.
    subs_[0] = g_dbus_connection_signal_subscribe(bus_, kNMName, "org.freedesktop.NetworkManager.Connection.Active",
                                                  "StateChanged", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                  &NetworkManagerSource::onSignal, this, nullptr);
    subs_[1] = g_dbus_connection_signal_subscribe(bus_, kNMName, "org.freedesktop.NetworkManager.VPN.Connection",
                                                  "VpnStateChanged", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                  &NetworkManagerSource::onSignal, this, nullptr);
    subs_[2] = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kNMName,
        G_DBUS_SIGNAL_FLAGS_NONE, &NetworkManagerSource::onSignal, this, nullptr);
    return base::ok();
  }

  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       gpointer self) {
    static_cast<NetworkManagerSource*>(self)->changed_();
  }

  // The bus went away (its daemon restarted, say): the notices are lost
  // until a new connection is made. Runs on the source's thread.
  static void onClosed(GDBusConnection*, gboolean, GError*, gpointer self) {
    auto* s = static_cast<NetworkManagerSource*>(self);
    if (!s->reported_) {
      s->reported_ = true;
      s->broken_(base::Error("system bus connection closed; connecting again"));
    }
    s->dropBus();
    s->retryMs_ = kFirstRetryMs;
    s->scheduleRetry();
  }

  void scheduleRetry() {
    GSource* timer = g_timeout_source_new(retryMs_);
    g_source_set_callback(timer, &NetworkManagerSource::onRetry, this, nullptr);
    retry_ = g_source_attach(timer, context_);
    g_source_unref(timer);
  }

  static gboolean onRetry(gpointer self) {
    auto* s = static_cast<NetworkManagerSource*>(self);
    s->retry_ = 0;
    if (s->connect()) {
      // Whatever changed while the bus was gone is worth a check.
      s->changed_();
      return G_SOURCE_REMOVE;
    }
    s->dropBus();
    s->retryMs_ = std::min(s->retryMs_ * 2, kLastRetryMs);
    s->scheduleRetry();
    return G_SOURCE_REMOVE;
  }

  void dropBus() {
    if (bus_ == nullptr) return;
    for (guint& id : subs_) {
      if (id != 0) g_dbus_connection_signal_unsubscribe(bus_, id);
      id = 0;
    }
    if (closedHandler_ != 0) g_signal_handler_disconnect(bus_, closedHandler_);
    closedHandler_ = 0;
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    bus_ = nullptr;
  }

  void release() {
    if (retry_ != 0 && context_ != nullptr) {
      if (GSource* src = g_main_context_find_source_by_id(context_, retry_)) g_source_destroy(src);
    }
    retry_ = 0;
    dropBus();
    if (context_ != nullptr) {
      // Unsubscribing hands the callbacks' data back through the context:
      // let it finish before the context goes.
      while (g_main_context_iteration(context_, FALSE)) {
      }
    }
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (context_ != nullptr) g_main_context_unref(context_);
    loop_ = nullptr;
    context_ = nullptr;
  }

  std::function<void()> changed_;
  std::function<void(const base::Error&)> broken_;
  GDBusConnection* bus_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint subs_[3] = {0, 0, 0};
  gulong closedHandler_ = 0;
  guint retry_ = 0;
  guint retryMs_ = kFirstRetryMs;
  bool reported_ = false;  // the source's thread only
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Source> NewNetworkManagerSource() {
  return std::make_unique<NetworkManagerSource>();
}

}  // namespace monitor::events
