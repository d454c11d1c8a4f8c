#include "gui/update/update_dialogs.h"

#include <QDesktopServices>

#include "base/fs.h"
#include "base/text.h"
#include "gui/plain_text.h"
#include "gui/ui_thread.h"
#include "gui/update/update_available_dialog.h"

namespace gui {

UpdateDialogs::UpdateDialogs(Deps deps) : d_(std::move(deps)), ctx_(d_.ctx.withCancel()) {
  if (d_.clock == nullptr) d_.clock = &base::systemClock();
  if (!d_.openURL) d_.openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
}

UpdateDialogs::~UpdateDialogs() {
  ctx_.cancel();
  for (Task& t : tasks_) {
    if (t.thread.joinable()) t.thread.join();
  }
  for (QPointer<QWidget>& w : dialogs_) delete w.data();
}

void UpdateDialogs::Show() {
  const std::shared_ptr<const config::Config> cfg = d_.config ? d_.config() : nullptr;
  if (!cfg) return;
  if (cfg->UpdateDisabled) {
    info("Auto-update is disabled in settings.");
    return;
  }
  if (base::trimmed(cfg->UpdateRepo).empty() && base::trimmed(cfg->UpdateBaseURL).empty()) {
    info("No update source configured. Enter one under Settings \u2192 Updates \u2192 Update repo (owner/repo).");
    return;
  }
  const update::Options opts = updateCheckOptions(*cfg, d_.seams);
  // The same text for the web-site source: the user only needs to know
  // that the program is asking.
  runTask<update::Result>(
      "Checking for Updates", QString::fromUtf8("Contacting GitHub\u2026"), kUpdateCheckLimit,
      [opts](const base::Context& ctx) { return update::CheckForUpdate(ctx, opts); },
      [this, cfg, opts](base::Result<update::Result> res) { checked(cfg, opts, std::move(res)); });
}

void UpdateDialogs::checked(const std::shared_ptr<const config::Config>& cfg, const update::Options& opts,
                            base::Result<update::Result> res) {
  if (!res) {
    error(res.error().message());
  } else if (res->UpdateAvailable) {
    offer(cfg, opts, *res);
  } else {
    info("You are up to date (" + res->CurrentVersion + ").");
  }
}

void UpdateDialogs::offer(const std::shared_ptr<const config::Config>& cfg, const update::Options& opts,
                          const update::Result& result) {
  auto* dlg = new UpdateAvailableDialog(result, d_.openURL, d_.parent);
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setWindowModality(Qt::WindowModal);
  track(dlg);
  connect(dlg, &QDialog::accepted, this,
          [this, cfg, opts, result] { runUIFunc([&] { download(cfg, opts, result); }); });
  dlg->show();
}

void UpdateDialogs::download(const std::shared_ptr<const config::Config>& cfg, update::Options opts,
                             const update::Result& result) {
  // Nothing to fetch: said at once, without touching the network.
  if (base::trimmed(result.AssetURL).empty()) {
    info("No suitable binary asset found for this platform.");
    return;
  }
  opts.RequireSignature = cfg->UpdateRequireSignature;
  runTask<std::filesystem::path>(
      "Downloading", QString::fromUtf8("Fetching update\u2026"), kDialogDownloadLimit,
      [opts, result, seams = d_.seams](const base::Context& ctx) { return stageUpdate(ctx, opts, result, seams); },
      [this, cfg](base::Result<std::filesystem::path> staged) { downloaded(cfg, std::move(staged)); });
}

void UpdateDialogs::downloaded(const std::shared_ptr<const config::Config>& cfg,
                               base::Result<std::filesystem::path> staged) {
  if (!staged) {
    error(staged.error().message());
    return;
  }
  const std::string path = base::utf8FromPath(*staged);
  if (!cfg->ApplyUpdateOnExit) {
    info("Update downloaded. Restart the app to apply: \n" + path);
    return;
  }
  QMessageBox* box = message(QMessageBox::Question, "Updates",
                             "Update downloaded. It will be applied on next start.\n" + path +
                                 "\n\nWould you like to restart Telvix now to apply the update?");
  QAbstractButton* restart = box->addButton("Restart Now", QMessageBox::AcceptRole);
  box->addButton("Later", QMessageBox::RejectRole);
  connect(box, &QMessageBox::buttonClicked, this, [this, restart](QAbstractButton* b) {
    if (b == restart && d_.quit) runUIFunc(d_.quit);
  });
  box->show();
}

template <class T>
void UpdateDialogs::runTask(const QString& title, const QString& text, base::Duration limit,
                            std::function<base::Result<T>(const base::Context&)> work,
                            std::function<void(base::Result<T>)> done) {
  const base::Context taskCtx = d_.clock->withTimeout(ctx_, limit);
  auto* progress = new QProgressDialog(text, "Cancel", 0, 0, d_.parent);
  progress->setWindowTitle(title);
  progress->setWindowModality(Qt::WindowModal);
  progress->setMinimumDuration(0);
  progress->setAutoClose(false);
  progress->setAutoReset(false);
  track(progress);
  // Closing the dialog abandons the step: its task is cancelled and its
  // outcome, whenever it comes, is dropped.
  auto abandoned = std::make_shared<bool>(false);
  QPointer<QProgressDialog> guard(progress);
  connect(progress, &QProgressDialog::canceled, this, [taskCtx, abandoned, guard] {
    *abandoned = true;
    taskCtx.cancel();
    if (guard) {
      guard->hide();
      guard->deleteLater();
    }
  });
  progress->show();

  QPointer<UpdateDialogs> self(this);
  spawn([taskCtx, work = std::move(work), done = std::move(done), self, guard, abandoned]() mutable {
    auto res = std::make_shared<base::Result<T>>(work(taskCtx));
    taskCtx.cancel();
    callOnMain([self, guard, abandoned, res, done = std::move(done)] {
      if (!self || *abandoned) return;
      if (guard) {
        guard->disconnect(self);
        guard->hide();
        guard->deleteLater();
      }
      // The application is ending: no dialog over a window that goes.
      if (self->ctx_.done()) return;
      done(std::move(*res));
    });
  });
}

void UpdateDialogs::spawn(std::function<void()> fn) {
  std::erase_if(tasks_, [](Task& t) {
    if (!t.finished->load()) return false;
    t.thread.join();
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread th([fn = std::move(fn), finished] {
    fn();
    finished->store(true);
  });
  tasks_.push_back({std::move(th), std::move(finished)});
}

int UpdateDialogs::RunningTasks() const {
  int n = 0;
  for (const Task& t : tasks_) n += t.finished->load() ? 0 : 1;
  return n;
}

QMessageBox* UpdateDialogs::message(QMessageBox::Icon icon, const QString& title, const std::string& text) {
  auto* box = plainMessageBox(icon, title, QString::fromStdString(text), QMessageBox::NoButton, d_.parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  track(box);
  return box;
}

void UpdateDialogs::info(const std::string& text) {
  QMessageBox* box = message(QMessageBox::Information, "Updates", text);
  box->addButton(QMessageBox::Ok);
  box->show();
}

void UpdateDialogs::error(const std::string& text) {
  QMessageBox* box = message(QMessageBox::Critical, "Error", text);
  box->addButton(QMessageBox::Ok);
  box->show();
}

void UpdateDialogs::track(QWidget* w) {
  std::erase_if(dialogs_, [](const QPointer<QWidget>& p) { return p.isNull(); });
  dialogs_.emplace_back(w);
}

std::vector<QWidget*> UpdateDialogs::OpenDialogs() const {
  std::vector<QWidget*> out;
  for (const QPointer<QWidget>& w : dialogs_) {
    if (w && w->isVisible()) out.push_back(w.data());
  }
  return out;
}

}  // namespace gui
