#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <functional>
#include <string>

namespace gui {

// The reconnect-result dialog: the message, the countdown line and the
// "Do not auto-close this message in future" check box, with one "Close"
// button. The countdown itself is the status handler's.
class ResultDialog : public QDialog {
  Q_OBJECT

 public:
  ResultDialog(const std::string& title, const std::string& message, const std::string& countdown, bool noAutoClose,
               std::function<void(bool)> toggled, QWidget* parent);

  QLabel* Countdown() const { return countdown_; }
  QCheckBox* NoAutoClose() const { return check_; }

 private:
  QLabel* countdown_ = nullptr;
  QCheckBox* check_ = nullptr;
};

}  // namespace gui
