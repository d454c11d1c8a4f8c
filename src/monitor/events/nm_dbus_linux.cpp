#include <gio/gio.h>

#include <string>
#include <thread>

#include "monitor/events/linux.h"

namespace monitor::events {
namespace {

constexpr const char* kNMName = "org.freedesktop.NetworkManager";

std::string takeError(GError* err) {
  std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return text;
}

// A private connection to the system bus (closing it is ours alone), whose
// signals are dispatched on a main loop that runs on the source's thread.
class NetworkManagerSource final : public Source {
 public:
  ~NetworkManagerSource() override { Stop(); }

  base::Result<void> Start(std::function<void()> changed, std::function<void(const base::Error&)>) override {
    changed_ = std::move(changed);
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (address == nullptr) return base::fail("system bus address: " + takeError(err));
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    if (bus_ == nullptr) return base::fail("connect to the system bus: " + takeError(err));
    g_dbus_connection_set_exit_on_close(bus_, FALSE);

    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kNMName),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (reply == nullptr) {
      const std::string why = takeError(err);
      release();
      return base::fail("ask the system bus for NetworkManager: " + why);
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    if (!owned) {
      release();
      return base::fail("NetworkManager is not running");
    }

    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_context_push_thread_default(context_);
    // An active connection (a VPN among them) changing state, and the older
    // VPN plugin signal some NetworkManager versions still send.
    subs_[0] = g_dbus_connection_signal_subscribe(bus_, kNMName, "org.freedesktop.NetworkManager.Connection.Active",
                                                  "StateChanged", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                  &NetworkManagerSource::onSignal, this, nullptr);
    subs_[1] = g_dbus_connection_signal_subscribe(bus_, kNMName, "org.freedesktop.NetworkManager.VPN.Connection",
                                                  "VpnStateChanged", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                  &NetworkManagerSource::onSignal, this, nullptr);
    g_main_context_pop_thread_default(context_);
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
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       gpointer self) {
    static_cast<NetworkManagerSource*>(self)->changed_();
  }

  void release() {
    for (guint& id : subs_) {
      if (id != 0) g_dbus_connection_signal_unsubscribe(bus_, id);
      id = 0;
    }
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      bus_ = nullptr;
    }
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
  GDBusConnection* bus_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint subs_[2] = {0, 0};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Source> NewNetworkManagerSource() {
  return std::make_unique<NetworkManagerSource>();
}

}  // namespace monitor::events
