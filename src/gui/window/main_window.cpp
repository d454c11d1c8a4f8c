#include "gui/window/main_window.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QProgressBar>
#include <QVBoxLayout>

#include "gui/dialogs/result_dialog.h"
#include "gui/plain_text.h"
#include "gui/ui_thread.h"
#include "version/version.h"

namespace gui {
namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

QString colourCss(Rgb c) {
  return QString("rgb(%1, %2, %3)").arg(c.r).arg(c.g).arg(c.b);
}

QFrame* separator(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// Button and dialog handlers run through runUIFunc like posted functions:
// a fault in one is printed and the window goes on.
std::function<void()> guarded(std::function<void()> fn) {
  return [fn = std::move(fn)] { runUIFunc(fn); };
}

}  // namespace

MainWindow::MainWindow(const QPixmap& icon, bool canReconnect, Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
  setWindowTitle(q("Telvix " + version::FullVersion()));
  if (!icon.isNull()) setWindowIcon(QIcon(icon));
  auto* root = new QVBoxLayout(this);

  auto* header = new QHBoxLayout;
  if (!icon.isNull()) {
    auto* img = new QLabel(this);
    img->setPixmap(icon.scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    header->addWidget(img);
  }
  auto* title = new QLabel("Telvix", this);
  QFont tf = title->font();
  tf.setBold(true);
  tf.setPointSizeF(tf.pointSizeF() * 1.4);
  title->setFont(tf);
  header->addWidget(title);
  header->addStretch();
  root->addLayout(header);
  root->addWidget(separator(this));

  auto* row = new QHBoxLayout;
  auto* buttons = new QVBoxLayout;
  const std::pair<const char*, std::function<void()>*> specs[] = {
      {"Reconnect Now", &actions_.reconnect},
      {"Settings", &actions_.settings},
      {"Export Logs", &actions_.exportLogs},
      {"View Logs", &actions_.viewLogs},
      {"Check for Updates\u2026", &actions_.checkUpdates},
      {"Quit", &actions_.quit},
  };
  for (const auto& [text, action] : specs) {
    auto* b = new QPushButton(QString::fromUtf8(text), this);
    b->setObjectName(QString::fromUtf8(text));
    connect(b, &QPushButton::clicked, this, [action] {
      if (*action) guarded (*action)();
    });
    buttons->addWidget(b);
  }
  Button("Reconnect Now")->setEnabled(canReconnect);
  buttons->addStretch();
  row->addLayout(buttons);

  area_ = new QFrame(this);
  area_->setObjectName("switchArea");
  area_->setMinimumSize(360, 220);
  area_->setStyleSheet("#switchArea { background: " + colourCss(kIdleGrey) + "; }");
  auto* areaLayout = new QVBoxLayout(area_);
  switch_ = new LargeSwitch(area_);
  switch_->SetMinSize(QSizeF(220, 100));
  switch_->SetMinSize(QSizeF(260, 120));
  areaLayout->addWidget(switch_, 0, Qt::AlignCenter);
  row->addWidget(area_, 1);
  root->addLayout(row);
  root->addWidget(separator(this));

  root->addWidget(new QLabel("VPN Connection:", this));
  auto* statusRow = new QHBoxLayout;
  circle_ = new QWidget(this);
  circle_->setObjectName("statusCircle");
  circle_->setFixedSize(16, 16);
  statusRow->addWidget(circle_);
  status_ = new ElidedLabel(this);
  status_->setText(QString::fromUtf8("Initializing\u2026"));
  statusRow->addWidget(status_, 1);
  root->addLayout(statusRow);
  SetCircleColor(kInitialAmber);
  lock_ = new ElidedLabel(this);
  root->addWidget(lock_);
  lastChange_ = new ElidedLabel(this);
  root->addWidget(lastChange_);
  root->addWidget(new QLabel("Recent changes (last 5):", this));
  for (auto& l : history_) {
    l = new ElidedLabel(this);
    root->addWidget(l);
  }
  busy_ = new QWidget(this);
  auto* busyRow = new QHBoxLayout(busy_);
  busyRow->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QProgressBar(busy_);
  bar->setRange(0, 0);  // no known end: a moving bar
  bar->setTextVisible(false);
  bar->setFixedWidth(80);
  busyRow->addWidget(bar);
  busyText_ = new ElidedLabel(busy_);
  busyRow->addWidget(busyText_, 1);
  busy_->hide();
  root->addWidget(busy_);
  root->addStretch();
  resize(600, 480);
}

void MainWindow::SetBusy(const std::string& text) {
  if (text.empty()) {
    for (QWidget* w : idleEnabled_) w->setEnabled(true);
    idleEnabled_.clear();
    busyText_->setText({});
    busy_->hide();
    return;
  }
  busyText_->setText(q(text));
  if (busy_->isHidden()) {
    std::vector<QWidget*> clickable{switch_};
    for (QPushButton* b : findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) clickable.push_back(b);
    for (QWidget* w : clickable) {
      if (!w->isEnabled()) continue;
      idleEnabled_.push_back(w);
      w->setEnabled(false);
    }
  }
  busy_->show();
}

MainWindow::~MainWindow() = default;

QPushButton* MainWindow::Button(const QString& text) const {
  return findChild<QPushButton*>(text);
}

void MainWindow::SetHistory(const History::Labels& labels, const std::string& lastChange) {
  for (std::size_t i = 0; i < kHistoryLength; ++i) history_[i]->setText(q(labels[i]));
  lastChange_->setText(q(lastChange));
}

void MainWindow::SetReconnectEnabled(bool enabled) {
  QPushButton* b = Button("Reconnect Now");
  if (!busy_->isHidden()) {
    // Taken up when the busy task ends.
    std::erase(idleEnabled_, b);
    if (enabled) idleEnabled_.push_back(b);
    return;
  }
  b->setEnabled(enabled);
}

void MainWindow::SetStatusText(const std::string& text) {
  status_->setText(q(text));
}

void MainWindow::SetCircleColor(Rgb c) {
  circleColor_ = c;
  circle_->setStyleSheet("#statusCircle { background: " + colourCss(c) + "; border-radius: 8px; }");
}

void MainWindow::SetSwitchAreaColor(Rgb c) {
  areaColor_ = c;
  area_->setStyleSheet("#switchArea { background: " + colourCss(c) + "; }");
}

void MainWindow::SetLastChange(const std::string& text) {
  lastChange_->setText(q(text));
}
void MainWindow::SetLockText(const std::string& text) {
  lock_->setText(q(text));
}

void MainWindow::ShowAlert(const std::string& message, std::function<void(bool confirm)> reply) {
  CloseAlert();
  auto* box = plainMessageBox(QMessageBox::Warning, "Disconnect Alert", q(message), QMessageBox::NoButton, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  auto* confirm = box->addButton("Confirm", QMessageBox::YesRole);
  box->addButton("Reconnect", QMessageBox::NoRole);
  // Escape, the title bar's close button and Alt+F4 all mean "I have seen
  // it": they confirm. Left to itself the box would make "Reconnect" its
  // escape button, and a close would end the dialog without an answer,
  // leaving the alarm looping.
  box->setDefaultButton(confirm);
  box->setEscapeButton(confirm);
  connect(box, &QMessageBox::buttonClicked, this, [this, box, confirm, reply](QAbstractButton* b) {
    if (alert_ != box) return;
    alert_ = nullptr;
    const bool yes = b == confirm;
    runUIFunc([&] { reply(yes); });
  });
  // However the box ends without a button (a close from the window
  // manager), it is answered as Confirm. A button answers first, and
  // CloseAlert lets go of the box before it closes it.
  connect(box, &QDialog::finished, this, [this, box, reply] {
    if (alert_ != box) return;
    alert_ = nullptr;
    runUIFunc([&] { reply(true); });
  });
  alert_ = box;
  box->setModal(false);
  box->show();
}

void MainWindow::SetAlertText(const std::string& message) {
  if (alert_) alert_->setText(q(message));
}

void MainWindow::CloseAlert() {
  if (!alert_) return;
  QMessageBox* box = alert_;
  alert_ = nullptr;  // closing must not run the reply
  box->close();
}

void MainWindow::ShowInfo(const std::string& title, const std::string& text) {
  auto* box = plainMessageBox(QMessageBox::Information, q(title), q(text), QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  box->show();
}

void MainWindow::ShowResult(const std::string& title, const std::string& message, const std::string& countdown,
                            bool noAutoClose, std::function<void(bool checked)> toggled) {
  if (result_) {
    result_->hide();
    result_->deleteLater();
  }
  result_ = new ResultDialog(
      title, message, countdown, noAutoClose,
      [toggled = std::move(toggled)](bool on) { runUIFunc([&] { toggled(on); }); }, this);
  result_->setAttribute(Qt::WA_DeleteOnClose, false);
  result_->show();
}

void MainWindow::SetResultCountdown(const std::string& text) {
  if (result_) result_->Countdown()->setText(q(text));
}

void MainWindow::HideResult() {
  if (result_) result_->hide();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The tray application decides: hide (a tray exists) or quit.
  event->ignore();
  if (actions_.close) guarded(actions_.close)();
}

}  // namespace gui
