#pragma once

#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "gui/dialogs/result_dialog.h"
#include "gui/history.h"
#include "gui/plain_text.h"
#include "gui/status_view.h"
#include "gui/window/large_switch.h"

namespace gui {

// The main window: header, buttons, the switch area, the status lines and
// the five most recent changes. It only shows things; what the buttons do
// is handed in.
class MainWindow : public QWidget, public StatusView {
  Q_OBJECT

 public:
  struct Actions {
    std::function<void()> reconnect, settings, exportLogs, viewLogs, checkUpdates, quit;
    // The close button; the window stays open unless this hides or quits.
    std::function<void()> close;
  };

  MainWindow(const QPixmap& icon, bool canReconnect, Actions actions, QWidget* parent = nullptr);
  ~MainWindow() override;

  LargeSwitch* Switch() const { return switch_; }
  void SetHistory(const History::Labels& labels, const std::string& lastChange);

  // StatusView
  void SetStatusText(const std::string& text) override;
  void SetCircleColor(Rgb c) override;
  void SetSwitchAreaColor(Rgb c) override;
  void SetLastChange(const std::string& text) override;
  void SetLockText(const std::string& text) override;
  void ShowAlert(const std::string& message, std::function<void(bool confirm)> reply) override;
  void SetAlertText(const std::string& message) override;
  void CloseAlert() override;
  void ShowInfo(const std::string& title, const std::string& text) override;
  void ShowResult(const std::string& title, const std::string& message, const std::string& countdown, bool noAutoClose,
                  std::function<void(bool checked)> toggled) override;
  void SetResultCountdown(const std::string& text) override;
  void HideResult() override;
  void SetReconnectEnabled(bool enabled) override;

  // A task the window waits for (quitting while the network lock is
  // released): a line below the status says what, with a moving bar, and
  // the buttons and the switch take no clicks until it ends. An empty text
  // ends it; the buttons come back as they were.
  void SetBusy(const std::string& text);

  // For tests and screenshots.
  QLabel* StatusLabel() const { return status_; }
  QLabel* LockLabel() const { return lock_; }
  QLabel* LastChangeLabel() const { return lastChange_; }
  std::array<QLabel*, kHistoryLength> HistoryLabels() const {
    std::array<QLabel*, kHistoryLength> labels{};
    std::copy(history_.begin(), history_.end(), labels.begin());
    return labels;
  }
  QWidget* Circle() const { return circle_; }
  QFrame* SwitchArea() const { return area_; }
  QMessageBox* Alert() const { return alert_; }
  ResultDialog* Result() const { return result_; }
  QPushButton* Button(const QString& text) const;
  QWidget* BusyLine() const { return busy_; }
  QLabel* BusyLabel() const { return busyText_; }
  Rgb CircleColor() const { return circleColor_; }
  Rgb SwitchAreaColor() const { return areaColor_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  Actions actions_;
  LargeSwitch* switch_ = nullptr;
  QFrame* area_ = nullptr;
  QWidget* circle_ = nullptr;
  // Status, lock, last-change and history lines elide: a long text never
  // widens the window.
  ElidedLabel* status_ = nullptr;
  ElidedLabel* lock_ = nullptr;
  ElidedLabel* lastChange_ = nullptr;
  std::array<ElidedLabel*, kHistoryLength> history_{};
  QWidget* busy_ = nullptr;
  ElidedLabel* busyText_ = nullptr;
  // What was enabled when the window became busy.
  std::vector<QWidget*> idleEnabled_;
  QPointer<QMessageBox> alert_;
  QPointer<ResultDialog> result_;
  Rgb circleColor_ = kInitialAmber;
  Rgb areaColor_ = kIdleGrey;
};

}  // namespace gui
