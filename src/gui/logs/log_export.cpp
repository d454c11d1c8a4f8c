#include "gui/logs/log_export.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QStandardPaths>
#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "base/time.h"
#include "gui/logs/log_reload.h"
#include "gui/logs/zip_writer.h"
#include "gui/plain_text.h"

namespace gui {
namespace fs = std::filesystem;
namespace {

// The rotation time in a backup's name, "2006-01-02T15-04-05.000".
bool isBackupStamp(std::string_view t) {
  constexpr std::string_view layout = "0000-00-00T00-00-00.000";
  if (t.size() != layout.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (layout[i] == '0' ? (t[i] < '0' || t[i] > '9') : t[i] != layout[i]) return false;
  }
  return true;
}

std::int64_t unixSeconds(fs::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count();
}

// Adds one file; false only when the archive itself is broken. A file that
// cannot be examined or opened is left out.
bool addFile(ZipWriter& zip, const fs::path& path, int& added, std::string& fatal) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // Only regular files: a folder has no content, and reading a pipe or a
  // device would never end.
  if (ec || !fs::is_regular_file(st)) return true;
  const fs::file_time_type modified = fs::last_write_time(path, ec);
  if (ec) return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) return true;
  // The size of the file as opened: the live log may be rotated away or
  // grow meanwhile, and the entry holds exactly what it declares.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size < 0 || !in) return true;

  const ZipWriter::Entry entry{.name = base::utf8FromPath(path.filename()),
                               .sizeHint = static_cast<std::uint64_t>(size),
                               .mtimeUnix = unixSeconds(modified),
                               .perm = static_cast<unsigned>(st.permissions() & fs::perms::mask) & 07777};
  if (auto r = zip.Begin(entry); !r) {
    fatal = r.error().message();
    return false;
  }
  std::array<char, 64 * 1024> buf{};
  std::streamoff left = size;
  while (left > 0) {
    const auto want = static_cast<std::streamsize>(std::min<std::streamoff>(left, buf.size()));
    in.read(buf.data(), want);
    std::streamsize got = in.gcount();
    if (got <= 0) {
      // The file shrank after it was opened (it never does in normal
      // operation): the entry is completed with zeros so that it holds
      // the size the file had.
      std::fill(buf.begin(), buf.begin() + want, '\0');
      got = want;
      in.clear();
    }
    if (auto r = zip.Write(std::string_view(buf.data(), static_cast<std::size_t>(got))); !r) {
      fatal = r.error().message();
      return false;
    }
    left -= got;
  }
  if (auto r = zip.Finish(); !r) {
    fatal = r.error().message();
    return false;
  }
  ++added;
  return true;
}

// Qt's dialogs over the main window. A result that arrives after the window
// is gone shows nothing.
class QtExportPrompts final : public ExportPrompts {
 public:
  explicit QtExportPrompts(QWidget* parent) : parent_(parent), hadParent_(parent != nullptr) {}

  std::optional<fs::path> ChooseDestination(const std::string& suggestedName) override {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (dir.isEmpty()) dir = QDir::homePath();
    const QString chosen = QFileDialog::getSaveFileName(
        parent_, "Export Logs", QDir(dir).filePath(QString::fromStdString(suggestedName)), "ZIP archives (*.zip)");
    if (chosen.isEmpty()) return std::nullopt;
    return base::pathFromUTF8(chosen.toStdString());
  }
  void ShowError(const std::string& text) override { show(QMessageBox::Critical, "Error", text); }
  void ShowInfo(const std::string& title, const std::string& text) override {
    show(QMessageBox::Information, title, text);
  }

 private:
  void show(QMessageBox::Icon icon, const std::string& title, const std::string& text) {
    if (hadParent_ && parent_.isNull()) return;
    auto* box = plainMessageBox(icon, QString::fromStdString(title), QString::fromStdString(text), QMessageBox::Ok,
                                parent_.data());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName("logExportResult");
    box->show();
  }

  QPointer<QWidget> parent_;
  bool hadParent_;
};

}  // namespace

bool isRotatedBackup(std::string_view name, std::string_view logName) {
  const fs::path log = base::pathFromUTF8(logName);
  const std::string stem = base::utf8FromPath(fs::path(log).replace_extension());
  const std::string ext = base::utf8FromPath(log.extension());
  if (name.ends_with(".gz")) name.remove_suffix(3);
  if (!name.starts_with(stem + "-") || !name.ends_with(ext)) return false;
  name.remove_prefix(stem.size() + 1);
  name.remove_suffix(ext.size());
  return isBackupStamp(name);
}

base::Result<std::vector<fs::path>> logExportFiles(const fs::path& logPath) {
  const fs::path dir = logPath.parent_path().empty() ? fs::path(".") : logPath.parent_path();
  const std::string logName = base::utf8FromPath(logPath.filename());
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(base::utf8FromPath(it->path().filename()));
  }
  if (ec) {
    return base::fail(base::wrap("read log dir", base::Error("open " + base::utf8FromPath(dir) + ": " + ec.message())));
  }
  std::sort(names.begin(), names.end());

  std::vector<fs::path> files{logPath};
  std::vector<fs::path> backups;
  for (const auto& name : names) {
    if (name == logName) continue;
    if (name.starts_with(logName)) {
      files.push_back(dir / base::pathFromUTF8(name));
    } else if (isRotatedBackup(name, logName)) {
      // A support bundle without the rotated history misses most of it.
      backups.push_back(dir / base::pathFromUTF8(name));
    }
  }
  files.insert(files.end(), backups.begin(), backups.end());
  return files;
}

std::string suggestedExportName(const base::Time& local) {
  const std::string t = base::formatRFC3339(local);  // 2024-03-05T14:04:05+01:00
  return "telvix-logs-" + t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + "-" + t.substr(11, 2) + t.substr(14, 2) +
         t.substr(17, 2) + ".zip";
}

base::Result<int> writeLogArchive(const std::vector<fs::path>& files, const fs::path& dest,
                                  const logging::Logger& log) {
  // The export holds the same entries as the owner-only log files.
  auto fsys = base::NewPlatformFileSystem();
  auto file = base::AtomicFile::create(*fsys, dest, {.mode = 0600});
  if (!file) return base::fail(base::wrap("create log archive", file.error()));
  // The ZIP goes straight into the atomic file that replaces the
  // destination once the archive is complete.
  ZipWriter zip([&file](std::string_view bytes) { return file->write(bytes); });
  int added = 0;
  std::string fatal;
  for (const auto& path : files) {
    if (!addFile(zip, path, added, fatal)) return base::fail("write log archive: " + fatal);
  }
  if (auto r = zip.Close(); !r) return base::fail(base::wrap("finish log archive", r.error()));
  if (auto done = file->commit(); !done) {
    log.error("Error closing log file", {logging::Error(done.error())});
    return base::fail(base::wrap("close log archive", done.error()));
  }
  return added;
}

void exportLogsWith(ExportDeps deps, const config::Config& cfg) {
  if (!deps.spawn) deps.spawn = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
  if (!deps.post) deps.post = callOnMain;
  if (deps.clock == nullptr) deps.clock = &base::systemClock();
  const fs::path logPath = logFilePath(cfg);
  auto files = logExportFiles(logPath);
  if (!files) {
    deps.log.error("log export failed", {logging::Error(files.error())});
    deps.prompts->ShowError(files.error().message());
    return;
  }
  const auto dest = deps.prompts->ChooseDestination(suggestedExportName(base::Time::localFromWall(deps.clock->now())));
  if (!dest) return;
  deps.spawn([files = std::move(*files), dest = *dest, prompts = std::move(deps.prompts), log = deps.log,
              post = deps.post]() mutable {
    auto written = writeLogArchive(files, dest, log);
    post([written = std::move(written), prompts = std::move(prompts), log, dest] {
      if (!written) {
        // The archive was never put in place: the user must not take the
        // missing or partial file for a complete one.
        log.error("log export failed", {logging::Error(written.error())});
        prompts->ShowError(written.error().message());
        return;
      }
      log.info("logs exported", {logging::String("path", base::utf8FromPath(dest)), logging::Int("files", *written)});
      prompts->ShowInfo("Export Logs", "Logs exported successfully.");
    });
  });
}

void exportLogs(QWidget* parent, const logging::Logger& log, const config::Config& cfg) {
  ExportDeps deps;
  deps.prompts = std::make_shared<QtExportPrompts>(parent);
  deps.log = log;
  exportLogsWith(std::move(deps), cfg);
}

}  // namespace gui
