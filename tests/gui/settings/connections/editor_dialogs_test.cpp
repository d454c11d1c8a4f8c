// The editor's Qt dialogs answer with what the user chose in them.
#include "gui/settings/connections/editor_dialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "gui/qt_env.h"

namespace {

// Once the modal dialog is up, `act` fills it in and the button `button`
// is pressed.
void answerModal(const std::function<void(QDialog*)>& act, const QString& button) {
  QTimer::singleShot(0, [act, button] {
    auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dlg, nullptr);
    act(dlg);
    for (auto* b : dlg->findChildren<QPushButton*>()) {
      if (b->text() == button) b->click();
    }
  });
}

TEST(EditorDialogs, ProfileChoiceAndPassphrase) {
  QWidget parent;
  auto dialogs = gui::NewQtEditorDialogs(&parent);

  answerModal([](QDialog* d) { d->findChild<QComboBox*>()->setCurrentIndex(1); }, "Import");
  EXPECT_EQ(dialogs->ChooseProfile({"Office", "OpenVPN: home"}), "OpenVPN: home");
  answerModal([](QDialog*) {}, "Import");
  EXPECT_EQ(dialogs->ChooseProfile({"Office", "OpenVPN: home"}), "Office");
  answerModal([](QDialog*) {}, "Cancel");
  EXPECT_EQ(dialogs->ChooseProfile({"Office"}), std::nullopt);

  answerModal(
      [](QDialog* d) {
        auto* e = d->findChild<QLineEdit*>();
        EXPECT_EQ(e->echoMode(), QLineEdit::Password);
        e->setText("pfx-pass");
      },
      "Import");
  EXPECT_EQ(dialogs->Passphrase(), "pfx-pass");
  answerModal([](QDialog* d) { d->findChild<QLineEdit*>()->setText("ignored"); }, "Cancel");
  EXPECT_EQ(dialogs->Passphrase(), std::nullopt);
}

}  // namespace
