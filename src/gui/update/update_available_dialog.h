#pragma once

#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>
#include <functional>

#include "update/update.h"

namespace gui {

// "Update Available": the running and the latest version, a link to the
// release page, and its notes, with "Download" and "Cancel".
class UpdateAvailableDialog : public QDialog {
  Q_OBJECT

 public:
  // `openURL` opens the link's address on the desktop.
  UpdateAvailableDialog(const update::Result& result, std::function<void(const QUrl&)> openURL, QWidget* parent);

  QLabel* Versions() const { return versions_; }
  QLabel* Link() const { return link_; }
  const QUrl& LinkTarget() const { return target_; }
  QPlainTextEdit* Notes() const { return notes_; }
  QPushButton* DownloadButton() const { return download_; }
  QPushButton* CancelButton() const { return cancel_; }

 private:
  QLabel* versions_ = nullptr;
  QLabel* link_ = nullptr;
  QPlainTextEdit* notes_ = nullptr;
  QPushButton* download_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QUrl target_;
};

}  // namespace gui
