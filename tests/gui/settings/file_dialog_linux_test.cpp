// Where file-open dialogs start, with the home folder and the XDG
// configuration the test sets (Linux: Qt reads both from the environment).
#include <gtest/gtest.h>

#include <QDir>
#include <filesystem>

#include "base/fs.h"
#include "gui/settings/form_widgets.h"
#include "support/temp_dir.h"

namespace {

// File-open dialogs start in the user's Downloads folder, or the home
// folder when there is none, never in the program's working folder.
TEST(FileDialogFolder, DownloadsOrHome) {
  testsupport::TempDir home;
  const QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
  qputenv("HOME", QByteArray::fromStdString(base::utf8FromPath(home.path())));
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(base::utf8FromPath(home / ".config")));
  EXPECT_EQ(QDir(gui::fileDialogFolder()), QDir(QString::fromStdString(base::utf8FromPath(home.path()))));
  std::filesystem::create_directories(home / "Downloads");
  EXPECT_EQ(QDir(gui::fileDialogFolder()), QDir(QString::fromStdString(base::utf8FromPath(home / "Downloads"))));
  qputenv("HOME", oldHome);
  if (oldConfig.isEmpty())
    qunsetenv("XDG_CONFIG_HOME");
  else
    qputenv("XDG_CONFIG_HOME", oldConfig);
}

}  // namespace
