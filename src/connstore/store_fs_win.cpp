/*
 * Implements the store's file operations on Windows, with Win32 handles for file contents and
 * attributes and std::filesystem for paths and folders. Paths arrive as UTF-8 and are converted at
 * each system call. createTemp and openRead hand their raw handle to a wrapper object, which
 * closes it when destroyed. A new file is opened without sharing, so it must be written, synced
 * and closed before rename can move it into place. Failures come back as errors naming the
 * operation and its path, or the system's message alone from absolute.
 */
#include <windows.h>

#include <filesystem>

#include "base/fs.h"
#include "base/text.h"
#include "base/win.h"
#include "connstore/store_fs.h"

namespace connstore {
namespace {

// The code is a parameter, so a caller can save GetLastError() before another call overwrites it,
// as inspect does.
base::Error osError(std::string_view op, const std::string& path, DWORD code) {
  return base::Error(std::string(op) + " " + path + ": " + base::win::errorText(code));
}

// Windows reports a missing file and a missing parent folder with different codes; inspect treats
// both as "nothing there".
bool notFound(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Owns the handle; INVALID_HANDLE_VALUE marks it as closed. Destruction closes the file but does
// not delete it, so an abandoned file stays on disk until remove is called.
class HandleFile final : public StoreFs::TempFile {
 public:
  HandleFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~HandleFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }

  const std::string& path() const override { return path_; }

  // Windows files have no mode bits; the file is created without the
  // read-only attribute, in the user's own folder.
  base::Result<void> restrict() override { return base::ok(); }

  base::Result<void> write(std::string_view data) override {
    // WriteFile counts in 32 bits, so one call gets at most 1 GiB: 2.5 GiB takes at least three
    // calls. Dropping only the n bytes written lets a short write continue where it stopped.
    while (!data.empty()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
      if (!WriteFile(h_, data.data(), chunk, &n, nullptr)) return base::fail(osError("write", path_, GetLastError()));
      data.remove_prefix(n);
    }
    return base::ok();
  }

  base::Result<void> sync() override {
    // Must come before close, which gives up the handle that the flush needs.
    if (!FlushFileBuffers(h_)) return base::fail(osError("sync", path_, GetLastError()));
    return base::ok();
  }

  base::Result<void> close() override {
    // The member is reset first, so the destructor does not close the same handle again, even when
    // CloseHandle fails.
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return base::fail(osError("close", path_, GetLastError()));
    return base::ok();
  }

 private:
  HANDLE h_;
  std::string path_;
};

// Keeps its handle for its whole life. Copying is ruled out because two copies would close the
// same handle twice.
class HandleReadFile final : public StoreFs::ReadFile {
 public:
  HandleReadFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~HandleReadFile() override { CloseHandle(h_); }
  HandleReadFile(const HandleReadFile&) = delete;
  HandleReadFile& operator=(const HandleReadFile&) = delete;

  base::Result<std::string> readAtMost(std::size_t limit) override {
    std::string data;
    std::size_t done = 0;
    for (;;) {
      // The buffer grows only when full: 65536, 196608, 458752 bytes and so on, capped at `limit`.
      // A result of exactly `limit` bytes does not tell whether the file ended there.
      if (done == data.size()) {
        if (data.size() >= limit) break;
        data.resize(std::min(limit, data.size() * 2 + 65536));
      }
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
      if (!::ReadFile(h_, data.data() + done, want, &n, nullptr)) {
        return base::fail(osError("read", path_, GetLastError()));
      }
      if (n == 0) break;
      done += n;
    }
    // Cuts off the zero-filled part of the buffer that no read reached.
    data.resize(done);
    return data;
  }

  // Windows files have no mode bits; what can make the store unusable is
  // the read-only attribute, cleared here through the open handle.
  base::Result<void> restrict() override {
    FILE_BASIC_INFO info{};
    if (!GetFileInformationByHandleEx(h_, FileBasicInfo, &info, sizeof info)) {
      return base::fail(osError("chmod", path_, GetLastError()));
    }
    if ((info.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) return base::ok();
    // Zero times leave them unchanged; zero attributes would too, so a file
    // left with none is set to "normal".
    FILE_BASIC_INFO change{};
    // The other attributes survive: read-only plus hidden (0x1 | 0x2) becomes 0x2, while read-only
    // alone becomes 0 and needs the next line.
    change.FileAttributes = info.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
    if (change.FileAttributes == 0) change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(h_, FileBasicInfo, &change, sizeof change)) {
      return base::fail(osError("chmod", path_, GetLastError()));
    }
    return base::ok();
  }

 private:
  HANDLE h_;
  std::string path_;
};

class WinStoreFs final : public StoreFs {
 public:
  base::Result<std::string> userConfigDir() override {
    const std::string appData = base::getEnv("AppData");
    // An unset variable is an error; no other folder is tried.
    if (appData.empty()) return base::fail("%AppData% is not defined");
    return appData;
  }

  base::Result<std::string> absolute(std::string_view path) override {
    std::error_code ec;
    const auto p = std::filesystem::absolute(base::pathFromUTF8(path), ec);
    if (ec) return base::fail(ec.message());
    // Normalizing works on the text alone, so the path need not exist and links are not resolved:
    // "a\..\b" under C:\x gives C:\x\b.
    return base::utf8FromPath(p.lexically_normal());
  }

  base::Result<void> makeDirs(const std::string& dir) override {
    std::error_code ec;
    std::filesystem::create_directories(base::pathFromUTF8(dir), ec);
    // Only `ec` decides: create_directories also returns false for a folder that already exists,
    // which is no failure here.
    if (ec) return base::fail("mkdir " + dir + ": " + ec.message());
    return base::ok();
  }

  base::Result<Info> inspect(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(base::win::wide(path).c_str(), GetFileExInfoStandard, &data)) {
      const DWORD code = GetLastError();
      // A missing file is a successful answer with `exists` false, so callers can tell it from a
      // failed lookup.
      if (notFound(code)) return Info{};
      return base::fail(osError("stat", path, code));
    }
    const DWORD a = data.dwFileAttributes;
    const bool regular = (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
    // The size comes in two 32-bit halves: high 1 and low 5 give 4294967301.
    const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return Info{true, regular, size};
  }

  base::Result<std::unique_ptr<ReadFile>> openRead(const std::string& path) override {
    // The link itself, not its target, so a link swapped in is refused. No
    // delete sharing, so the file cannot be renamed away while it is open;
    // the attribute right is for restrict().
    HANDLE h = CreateFileW(base::win::wide(path).c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return base::fail(osError("open", path, GetLastError()));
    // The wrapper takes the handle before the checks, so each failing return below closes it.
    auto file = std::make_unique<HandleReadFile>(h, path);
    // Asking the handle, not the path, describes the very file that will be read, whatever has
    // happened at the path since inspect.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return base::fail(osError("stat", path, GetLastError()));
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        GetFileType(h) != FILE_TYPE_DISK) {
      return base::fail("open " + path + ": not a regular file");
    }
    return std::unique_ptr<ReadFile>(std::move(file));
  }

  base::Result<std::unique_ptr<TempFile>> createTemp(const std::string& dir, const std::string& name) override {
    const std::string path = dir + "\\" + name;
    // CREATE_NEW makes an existing name fail instead of being overwritten, and share mode 0 keeps
    // others from opening the file until it is closed.
    HANDLE h = CreateFileW(base::win::wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return base::fail(osError("open", path, GetLastError()));
    return std::unique_ptr<TempFile>(std::make_unique<HandleFile>(h, path));
  }

  base::Result<void> rename(const std::string& from, const std::string& to) override {
    // Without the copy flag, a move to another volume fails rather than turning into a copy that
    // could stop halfway.
    if (!MoveFileExW(base::win::wide(from).c_str(), base::win::wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return base::fail("rename " + from + " " + to + ": " + base::win::errorText(GetLastError()));
    }
    return base::ok();
  }

  base::Result<void> remove(const std::string& path) override {
    // Unlike in inspect, a missing file is an error here.
    if (!DeleteFileW(base::win::wide(path).c_str())) return base::fail(osError("remove", path, GetLastError()));
    return base::ok();
  }

  base::Result<std::vector<std::string>> list(const std::string& dir) override {
    std::error_code ec;
    std::vector<std::string> names;
    // Both opening and stepping report through `ec`. After a failure the names gathered so far are
    // dropped and the call fails. Subfolders are listed too, as bare names.
    for (std::filesystem::directory_iterator it(base::pathFromUTF8(dir), ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(base::utf8FromPath(it->path().filename()));
    }
    if (ec) return base::fail("list " + dir + ": " + ec.message());
    return names;
  }
};

}  // namespace

std::shared_ptr<StoreFs> NewPlatformStoreFs() {
  // Created on the first call and shared by all callers, which works because WinStoreFs holds no
  // state.
  static const std::shared_ptr<StoreFs> fs = std::make_shared<WinStoreFs>();
  return fs;
}

}  // namespace connstore
