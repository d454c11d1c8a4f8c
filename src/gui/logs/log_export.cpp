#include "gui/logs/log_export.h"

#include <archive.h>
#include <archive_entry.h>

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
#include "base/shared_library.h"
#include "base/time.h"
#include "gui/logs/log_reload.h"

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

// libarchive (with its compression libraries) is loaded by the first export,
// not at every start of the program.
struct LibArchive {
  decltype(&::archive_write_new) writeNew = nullptr;
  decltype(&::archive_write_free) writeFree = nullptr;
  decltype(&::archive_write_set_format_zip) writeSetFormatZip = nullptr;
  decltype(&::archive_write_set_options) writeSetOptions = nullptr;
  decltype(&::archive_write_set_bytes_in_last_block) writeSetBytesInLastBlock = nullptr;
  decltype(&::archive_write_open2) writeOpen2 = nullptr;
  decltype(&::archive_write_header) writeHeader = nullptr;
  decltype(&::archive_write_data) writeData = nullptr;
  decltype(&::archive_write_finish_entry) writeFinishEntry = nullptr;
  decltype(&::archive_write_close) writeClose = nullptr;
  decltype(&::archive_set_error) setError = nullptr;
  decltype(&::archive_error_string) errorString = nullptr;
  decltype(&::archive_entry_new) entryNew = nullptr;
  decltype(&::archive_entry_free) entryFree = nullptr;
  decltype(&::archive_entry_set_pathname_utf8) entrySetPathnameUtf8 = nullptr;
  decltype(&::archive_entry_set_filetype) entrySetFiletype = nullptr;
  decltype(&::archive_entry_set_size) entrySetSize = nullptr;
  decltype(&::archive_entry_set_perm) entrySetPerm = nullptr;
  decltype(&::archive_entry_set_mtime) entrySetMtime = nullptr;
};

const base::Result<LibArchive>& loadedArchive() {
  return base::loadOnce<LibArchive>("libarchive.so.13", [](base::SharedLibrary& lib, LibArchive& l) {
    lib.bind(l.writeNew, "archive_write_new");
    lib.bind(l.writeFree, "archive_write_free");
    lib.bind(l.writeSetFormatZip, "archive_write_set_format_zip");
    lib.bind(l.writeSetOptions, "archive_write_set_options");
    lib.bind(l.writeSetBytesInLastBlock, "archive_write_set_bytes_in_last_block");
    lib.bind(l.writeOpen2, "archive_write_open2");
    lib.bind(l.writeHeader, "archive_write_header");
    lib.bind(l.writeData, "archive_write_data");
    lib.bind(l.writeFinishEntry, "archive_write_finish_entry");
    lib.bind(l.writeClose, "archive_write_close");
    lib.bind(l.setError, "archive_set_error");
    lib.bind(l.errorString, "archive_error_string");
    lib.bind(l.entryNew, "archive_entry_new");
    lib.bind(l.entryFree, "archive_entry_free");
    lib.bind(l.entrySetPathnameUtf8, "archive_entry_set_pathname_utf8");
    lib.bind(l.entrySetFiletype, "archive_entry_set_filetype");
    lib.bind(l.entrySetSize, "archive_entry_set_size");
    lib.bind(l.entrySetPerm, "archive_entry_set_perm");
    lib.bind(l.entrySetMtime, "archive_entry_set_mtime");
  });
}
// writeLogArchive checks the load before anything below uses la().
const LibArchive& la() {
  return *loadedArchive();
}

// The ZIP goes straight into the atomic file that replaces the destination
// once the archive is complete.
struct ArchiveSink {
  base::AtomicFile* file = nullptr;
  std::optional<base::Error> failed;
};

la_ssize_t writeToSink(struct archive* a, void* client, const void* buf, size_t n) {
  auto* sink = static_cast<ArchiveSink*>(client);
  if (auto w = sink->file->write(std::string_view(static_cast<const char*>(buf), n)); !w) {
    sink->failed = w.error();
    la().setError(a, EIO, "%s", w.error().message().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

std::string archiveError(struct archive* a, const ArchiveSink& sink) {
  if (sink.failed) return sink.failed->message();
  const char* text = la().errorString(a);
  return text != nullptr ? text : "unknown archive error";
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { la().writeFree(a); }
};
struct EntryCloser {
  void operator()(struct archive_entry* e) const { la().entryFree(e); }
};

std::int64_t unixSeconds(fs::file_time_type t, long& nsec) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  std::int64_t sec = ns / 1000000000;
  nsec = static_cast<long>(ns % 1000000000);
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  return sec;
}

// Adds one file; false only when the archive itself is broken. A file that
// cannot be examined or opened, or whose entry is refused, is left out.
bool addFile(struct archive* a, const fs::path& path, const ArchiveSink& sink, int& added, std::string& fatal) {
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

  const LibArchive& api = la();
  std::unique_ptr<struct archive_entry, EntryCloser> entry(api.entryNew());
  api.entrySetPathnameUtf8(entry.get(), base::utf8FromPath(path.filename()).c_str());
  api.entrySetFiletype(entry.get(), AE_IFREG);
  api.entrySetSize(entry.get(), size);
  api.entrySetPerm(entry.get(), static_cast<unsigned>(st.permissions() & fs::perms::mask) & 07777);
  long nsec = 0;
  const std::int64_t sec = unixSeconds(modified, nsec);
  api.entrySetMtime(entry.get(), static_cast<time_t>(sec), nsec);
  const int header = api.writeHeader(a, entry.get());
  if (header == ARCHIVE_FATAL) {
    fatal = archiveError(a, sink);
    return false;
  }
  if (header < ARCHIVE_WARN) return true;

  std::array<char, 64 * 1024> buf{};
  std::streamoff left = size;
  while (left > 0) {
    const auto want = static_cast<std::streamsize>(std::min<std::streamoff>(left, buf.size()));
    in.read(buf.data(), want);
    std::streamsize got = in.gcount();
    if (got <= 0) {
      // The file shrank after it was opened (it never does in normal
      // operation): the entry is completed with zeros so that the archive
      // stays consistent with the size it declared.
      std::fill(buf.begin(), buf.begin() + want, '\0');
      got = want;
      in.clear();
    }
    if (api.writeData(a, buf.data(), static_cast<size_t>(got)) < 0) {
      fatal = archiveError(a, sink);
      return false;
    }
    left -= got;
  }
  if (api.writeFinishEntry(a) == ARCHIVE_FATAL) {
    fatal = archiveError(a, sink);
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
    auto* box = new QMessageBox(icon, QString::fromStdString(title), QString::fromStdString(text), QMessageBox::Ok,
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
  const base::Result<LibArchive>& loaded = loadedArchive();
  if (!loaded) return base::fail(base::wrap("create log archive", loaded.error()));
  const LibArchive& api = *loaded;
  // The export holds the same entries as the owner-only log files.
  auto fsys = base::NewPlatformFileSystem();
  auto file = base::AtomicFile::create(*fsys, dest, {.mode = 0600});
  if (!file) return base::fail(base::wrap("create log archive", file.error()));
  ArchiveSink sink{&*file, std::nullopt};

  std::unique_ptr<struct archive, ArchiveCloser> a(api.writeNew());
  if (!a || api.writeSetFormatZip(a.get()) != ARCHIVE_OK ||
      api.writeSetOptions(a.get(), "zip:compression=store") != ARCHIVE_OK ||
      api.writeSetBytesInLastBlock(a.get(), 1) != ARCHIVE_OK ||
      api.writeOpen2(a.get(), &sink, nullptr, writeToSink, nullptr, nullptr) != ARCHIVE_OK) {
    return base::fail("create log archive: " + (a ? archiveError(a.get(), sink) : std::string("out of memory")));
  }
  int added = 0;
  std::string fatal;
  for (const auto& path : files) {
    if (!addFile(a.get(), path, sink, added, fatal)) return base::fail("write log archive: " + fatal);
  }
  if (api.writeClose(a.get()) != ARCHIVE_OK) return base::fail("finish log archive: " + archiveError(a.get(), sink));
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
