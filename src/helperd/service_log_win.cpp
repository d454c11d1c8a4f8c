// windows.h first: the other Win32 headers depend on it.
// clang-format off
#include <windows.h>
// clang-format on

#include "helperd/service_log_win.h"

#include "base/fs.h"
#include "base/json_decode.h"
#include "base/win.h"
#include "helperd/service_win.h"
#include "logging/rotating_writer.h"
#include "logging/stderr_sink.h"

namespace helperd::win {

namespace {

// The message of the helper's message table that is the text itself.
constexpr DWORD kEventText = 1;
// The last part of the path must equal ServiceName: RegisterEventSourceW in SystemEventLog looks a
// source up by that key name. Registering and unregistering share this constant, so both act on
// the same key.
constexpr const wchar_t* kSourceKey = LR"(SYSTEM\CurrentControlSet\Services\EventLog\Application\TelvixHelper)";

// Every line to each sink; error lines also to the Event Log.
class ServiceSink final : public logging::Sink {
 public:
  ServiceSink(std::shared_ptr<logging::RotatingWriter> file, EventReport report)
      : file_(std::move(file)), report_(std::move(report)) {}

  // The caller learns only how the file write went; with no file the result is success. A failed
  // file write does not keep the line from the other two sinks.
  base::Result<void> write(std::string_view line) override {
    base::Result<void> out = base::ok();
    if (file_) out = file_->write(line);
    (void)stderr_.write(line);
    // A plain prefix test on the raw text: it holds only while the logger writes "level" as the
    // first field and without spaces. Otherwise error lines would no longer reach the Event Log.
    if (report_ && line.starts_with(R"({"level":"error")")) report_(EventType::Error, eventText(line));
    return out;
  }

 private:
  // Turns {"level":"error","msg":"read failed","error":"denied"} into "read failed: denied". A
  // line that is not a JSON object is passed on whole rather than lost.
  static std::string eventText(std::string_view line) {
    auto j = base::parseJson(line);
    if (!j || !j->is_object()) return std::string(line);
    std::string text = j->value("msg", std::string());
    if (auto e = j->find("error"); e != j->end() && e->is_string()) text += ": " + e->get<std::string>();
    return text;
  }

  std::shared_ptr<logging::RotatingWriter> file_;
  logging::StderrSink stderr_;
  EventReport report_;
};

}  // namespace

EventReport SystemEventLog() {
  return [](EventType type, const std::string& text) {
    // The source is opened and closed for each entry, so the returned function holds no handle. If
    // it cannot be opened, the entry is dropped without a word to the caller.
    HANDLE source = RegisterEventSourceW(nullptr, base::win::wide(ServiceName).c_str());
    if (source == nullptr) return;
    const std::wstring wide = base::win::wide(text);
    // Points into `wide`, which therefore has to live until ReportEventW returns.
    const wchar_t* strings[] = {wide.c_str()};
    ReportEventW(source, type == EventType::Error ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 0, kEventText,
                 nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
  };
}

ServiceLog OpenServiceLog(const std::filesystem::path& dir, EventReport report) {
  std::shared_ptr<logging::RotatingWriter> file;
  if (!dir.empty() && logging::makeLogDir(dir)) {
    logging::RotatingWriter::Options opts;
    opts.filename = dir / ServiceLogName;
    file = std::make_shared<logging::RotatingWriter>(opts);
  }
  auto sink = std::make_shared<ServiceSink>(file, std::move(report));
  // The closure shares ownership of the writer, so `close` stays valid even when the logger is
  // gone first.
  ServiceLog log{logging::Logger(sink, logging::Level::Info), [file] {
                   if (file) file->close();
                 }};
  // Reported through the sink just built, which has no file here: the line reaches standard error
  // and `report`. An empty `dir` asks for no file and is not an error.
  if (!file && !dir.empty()) {
    log.logger.error("failed to create the log folder", {logging::String("path", base::utf8FromPath(dir))});
  }
  return log;
}

base::Result<void> RegisterEventLogSource(const std::string& helperPath) {
  HKEY key = nullptr;
  // Opens the key when it already exists, so registering again just overwrites the values.
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return base::fail("register event source: " + base::win::errorText(rc));
  const std::wstring path = base::win::wide(helperPath);
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // The size is in bytes and counts the terminating null: a path of 10 UTF-16 units is stored as
  // (10 + 1) * 2 = 22 bytes.
  rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                      static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  // Closed before `rc` is looked at, so a failed value does not leak the handle.
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return base::fail("register event source: " + base::win::errorText(rc));
  return base::ok();
}

base::Result<void> UnregisterEventLogSource() {
  const LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kSourceKey);
  // A key that is already gone counts as removed, so unregistering twice succeeds.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    return base::fail("remove event source: " + base::win::errorText(rc));
  }
  return base::ok();
}

}  // namespace helperd::win
