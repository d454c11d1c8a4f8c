#pragma once

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QUrl>
#include <QWidget>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "config/config.h"
#include "gui/update/update_options.h"
#include "update/update.h"

namespace gui {

// The manual update check from the tray menu and the main window: a
// progress dialog while the release is asked for, then the outcome, the
// offer to download, a progress dialog while the update is staged, and
// the offer to quit so that the next start applies it.
//
// Every network step runs on a task of its own with its own time limit and
// ends when the application's context ends. Closing a progress dialog
// cancels its task, and a task whose dialog is gone shows nothing.
class UpdateDialogs : public QObject {
  Q_OBJECT

 public:
  struct Deps {
    // The window the dialogs belong to.
    QWidget* parent = nullptr;
    // The configuration in force when the user asks.
    std::function<std::shared_ptr<const config::Config>()> config;
    // The application's context.
    base::Context ctx = base::Context::background();
    // "Restart Now": ends the application; the next start applies the
    // staged update.
    std::function<void()> quit;
    // Opens the release page; default: the desktop's browser.
    std::function<void(const QUrl&)> openURL;
    const base::Clock* clock = &base::systemClock();
    UpdateSeams seams;
  };

  explicit UpdateDialogs(Deps deps);
  // Cancels the running tasks, waits for them and closes the dialogs.
  ~UpdateDialogs() override;

  // Starts the flow over the window; returns at once.
  void Show();

  // The flow's dialogs that are still open, oldest first.
  std::vector<QWidget*> OpenDialogs() const;
  // Tasks whose thread has not ended yet.
  int RunningTasks() const;

 private:
  template <class T>
  void runTask(const QString& title, const QString& text, base::Duration limit,
               std::function<base::Result<T>(const base::Context&)> work, std::function<void(base::Result<T>)> done);
  void spawn(std::function<void()> fn);
  QMessageBox* message(QMessageBox::Icon icon, const QString& title, const std::string& text);
  void info(const std::string& text);
  void error(const std::string& text);
  void checked(const std::shared_ptr<const config::Config>& cfg, const update::Options& opts,
               base::Result<update::Result> res);
  void offer(const std::shared_ptr<const config::Config>& cfg, const update::Options& opts,
             const update::Result& result);
  void download(const std::shared_ptr<const config::Config>& cfg, update::Options opts, const update::Result& result);
  void downloaded(const std::shared_ptr<const config::Config>& cfg, base::Result<std::filesystem::path> staged);
  void track(QWidget* w);

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  Deps d_;
  base::Context ctx_;
  std::vector<Task> tasks_;
  std::vector<QPointer<QWidget>> dialogs_;
};

}  // namespace gui
