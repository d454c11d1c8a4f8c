#include "gui/update/update_available_dialog.h"

#include <QDialogButtonBox>
#include <QVBoxLayout>

#include "gui/ui_thread.h"
#include "gui/update/update_options.h"

namespace gui {

UpdateAvailableDialog::UpdateAvailableDialog(const update::Result& result, std::function<void(const QUrl&)> openURL,
                                             QWidget* parent)
    : QDialog(parent), target_(parseURLSafe(result.ReleaseURL)) {
  setObjectName("updateAvailable");
  setWindowTitle("Update Available");
  auto* layout = new QVBoxLayout(this);

  // Texts from a release are shown as they are, never read as markup.
  versions_ = new QLabel(
      QString::fromStdString("Current: " + result.CurrentVersion + "    Latest: " + result.LatestVersion), this);
  versions_->setTextFormat(Qt::PlainText);
  layout->addWidget(versions_);

  // The address lives outside the markup; the label only carries the text.
  link_ = new QLabel("<a href=\"#release\">View on GitHub</a>", this);
  link_->setTextFormat(Qt::RichText);
  link_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  link_->setOpenExternalLinks(false);
  link_->setToolTip(target_.toDisplayString());
  connect(link_, &QLabel::linkActivated, this, [this, open = std::move(openURL)](const QString&) {
    if (open) runUIFunc([&] { open(target_); });
  });
  layout->addWidget(link_);

  auto* notesLabel = new QLabel("Release Notes:", this);
  layout->addWidget(notesLabel);
  notes_ = new QPlainTextEdit(this);
  notes_->setPlainText(QString::fromStdString(result.ReleaseNotes));
  // Read-only rather than disabled: long notes stay scrollable and can be
  // copied.
  notes_->setReadOnly(true);
  layout->addWidget(notes_, 1);

  auto* buttons = new QDialogButtonBox(this);
  download_ = buttons->addButton("Download", QDialogButtonBox::AcceptRole);
  cancel_ = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  download_->setDefault(true);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  resize(600, 400);
}

}  // namespace gui
