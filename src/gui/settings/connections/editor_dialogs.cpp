#include "gui/settings/connections/editor_dialogs.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

#include "gui/plain_text.h"
#include "gui/settings/form_widgets.h"

namespace gui {
namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

// A dialog with the given content and two buttons; true on the first.
bool runCustomConfirm(QWidget* parent, const QString& title, const QString& confirm, const QString& dismiss,
                      QWidget* content) {
  QDialog dlg(parent);
  dlg.setWindowTitle(title);
  auto* layout = new QVBoxLayout(&dlg);
  layout->addWidget(content);
  auto* buttons = new QDialogButtonBox(&dlg);
  QPushButton* ok = buttons->addButton(confirm, QDialogButtonBox::AcceptRole);
  buttons->addButton(dismiss, QDialogButtonBox::RejectRole);
  ok->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
  layout->addWidget(buttons);
  return dlg.exec() == QDialog::Accepted;
}

class QtEditorDialogs final : public EditorDialogs {
 public:
  explicit QtEditorDialogs(QWidget* parent) : parent_(parent) {}

  bool Confirm(const std::string& title, const std::string& message) override {
    std::unique_ptr<QMessageBox> box(
        plainMessageBox(QMessageBox::Question, q(title), q(message), QMessageBox::Yes | QMessageBox::No, parent_));
    box->setDefaultButton(QMessageBox::No);
    return box->exec() == QMessageBox::Yes;
  }
  void Info(const std::string& title, const std::string& message) override {
    std::unique_ptr<QMessageBox> box(
        plainMessageBox(QMessageBox::Information, q(title), q(message), QMessageBox::Ok, parent_));
    box->exec();
  }
  std::optional<std::string> ChooseProfile(const std::vector<std::string>& labels) override {
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel("Select an existing OS VPN connection to import:"));
    auto* select = new QComboBox;
    for (const auto& l : labels) select->addItem(q(l));
    select->setCurrentIndex(0);
    layout->addWidget(select);
    // The dialog owns the select and ends with this call, so the choice is
    // followed as it changes.
    std::optional<std::string> chosen;
    QObject::connect(select, &QComboBox::currentTextChanged, select,
                     [&chosen](const QString& t) { chosen = t.toStdString(); });
    if (!labels.empty()) chosen = labels.front();
    if (!runCustomConfirm(parent_, "Import Existing OS VPN", "Import", "Cancel", content)) return std::nullopt;
    if (!chosen || chosen->empty()) return std::nullopt;
    return chosen;
  }
  std::optional<std::string> Passphrase() override {
    auto* content = new QWidget;
    auto* form = new QFormLayout(content);
    form->setContentsMargins(0, 0, 0, 0);
    auto* entry = new QLineEdit;
    entry->setEchoMode(QLineEdit::Password);
    entry->setPlaceholderText("Certificate passphrase");
    form->addRow("Passphrase", entry);
    std::string typed;
    QObject::connect(entry, &QLineEdit::textChanged, entry, [&typed](const QString& t) { typed = t.toStdString(); });
    if (!runCustomConfirm(parent_, "Certificate Passphrase", "Import", "Cancel", content)) return std::nullopt;
    return typed;
  }
  std::optional<std::string> OpenFile(const std::string& title, const std::vector<std::string>& extensions) override {
    QStringList patterns;
    for (const auto& e : extensions) patterns << "*" + q(e);
    const QString path = QFileDialog::getOpenFileName(parent_, q(title), fileDialogFolder(),
                                                      QString("Files (%1)").arg(patterns.join(' ')));
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
  }

 private:
  QPointer<QWidget> parent_;
};

}  // namespace

std::unique_ptr<EditorDialogs> NewQtEditorDialogs(QWidget* parent) {
  return std::make_unique<QtEditorDialogs>(parent);
}

}  // namespace gui
