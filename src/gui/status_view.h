#pragma once

#include <functional>
#include <string>

namespace gui {

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb kConnectedGreen{0, 170, 0};
inline constexpr Rgb kDisconnectedRed{200, 0, 0};
inline constexpr Rgb kIdleGrey{120, 120, 120};
inline constexpr Rgb kInitialAmber{180, 180, 0};

// What the status handler changes on screen. Every call comes on the
// user-interface thread.
class StatusView {
 public:
  virtual ~StatusView() = default;
  virtual void SetStatusText(const std::string& text) = 0;
  virtual void SetCircleColor(Rgb c) = 0;
  virtual void SetSwitchAreaColor(Rgb c) = 0;
  virtual void SetLastChange(const std::string& text) = 0;
  virtual void SetLockText(const std::string& text) = 0;
  // The "Disconnect Alert" dialog; `reply` gets true for "Confirm" and
  // false for "Reconnect".
  virtual void ShowAlert(const std::string& message, std::function<void(bool confirm)> reply) = 0;
  // Replaces the text of the alert that is up.
  virtual void SetAlertText(const std::string& message) = 0;
  // Closes the alert without running its reply.
  virtual void CloseAlert() = 0;
  virtual void ShowInfo(const std::string& title, const std::string& text) = 0;
  // The reconnect-result dialog (replacing and hiding any earlier one):
  // the message, a countdown line and the check box "Do not auto-close this
  // message in future", whose changes go to `toggled`.
  virtual void ShowResult(const std::string& title, const std::string& message, const std::string& countdown,
                          bool noAutoClose, std::function<void(bool checked)> toggled) = 0;
  virtual void SetResultCountdown(const std::string& text) = 0;
  virtual void HideResult() = 0;
  // Whether "Reconnect Now" can be pressed.
  virtual void SetReconnectEnabled(bool enabled) = 0;
};

}  // namespace gui
