/*
 * Stacks a message, a countdown line, a check box and a Close button in one column, and passes
 * check box changes to the caller's callback.
 */
#include "gui/dialogs/result_dialog.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/plain_text.h"

namespace gui {

ResultDialog::ResultDialog(const std::string& title, const std::string& message, const std::string& countdown,
                           bool noAutoClose, std::function<void(bool)> toggled, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QString::fromStdString(title));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(plainLabel(QString::fromStdString(message), this));
  countdown_ = plainLabel(QString::fromStdString(countdown), this);
  layout->addWidget(countdown_);
  check_ = new QCheckBox("Do not auto-close this message in future", this);
  // Set before the toggled signal is connected below, so the initial state does not reach the
  // callback.
  check_->setChecked(noAutoClose);
  layout->addWidget(check_);
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton("Close", QDialogButtonBox::AcceptRole);
  layout->addWidget(buttons);
  // Hiding does not delete the dialog, so the pointers its accessors return stay valid afterwards.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::hide);
  connect(check_, &QCheckBox::toggled, this, [toggled = std::move(toggled)](bool on) {
    if (toggled) toggled(on);
  });
}

}  // namespace gui
