#include <windows.h>

#include <filesystem>

#include "base/fs.h"
#include "base/win.h"

namespace base {

std::string getEnv(const std::string& name) {
  const std::wstring w = win::wide(name);
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
  buf.resize(n);
  return win::utf8(buf);
}

namespace {

Error osError(std::string_view op, const std::string& path, DWORD code) {
  return Error(std::string(op) + " " + path + ": " + win::errorText(code));
}

bool notFound(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

class HandleFile final : public FileSystem::TempFile {
 public:
  HandleFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~HandleFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }

  const std::string& path() const override { return path_; }

  // Windows files have no mode bits; the file is created without the
  // read-only attribute and inherits the ACL of its folder.
  Result<void> setMode(unsigned) override { return ok(); }

  Result<void> write(std::string_view data) override {
    while (!data.empty()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
      if (!WriteFile(h_, data.data(), chunk, &n, nullptr)) return fail(osError("write", path_, GetLastError()));
      data.remove_prefix(n);
    }
    return ok();
  }

  Result<void> sync() override {
    if (!FlushFileBuffers(h_)) return fail(osError("sync", path_, GetLastError()));
    return ok();
  }

  Result<void> close() override {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return fail(osError("close", path_, GetLastError()));
    return ok();
  }

 private:
  HANDLE h_;
  std::string path_;
};

class HandleReadFile final : public FileSystem::ReadFile {
 public:
  HandleReadFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~HandleReadFile() override { CloseHandle(h_); }
  HandleReadFile(const HandleReadFile&) = delete;
  HandleReadFile& operator=(const HandleReadFile&) = delete;

  Result<std::string> readAtMost(std::size_t limit) override {
    std::string data;
    std::size_t done = 0;
    for (;;) {
      if (done == data.size()) {
        if (data.size() >= limit) break;
        data.resize(std::min(limit, data.size() * 2 + 65536));
      }
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
      if (!::ReadFile(h_, data.data() + done, want, &n, nullptr)) {
        return fail(osError("read", path_, GetLastError()));
      }
      if (n == 0) break;
      done += n;
    }
    data.resize(done);
    return data;
  }

  // Windows files have no mode bits; what can make the store unusable is
  // the read-only attribute, cleared here through the open handle.
  Result<void> restrict() override {
    FILE_BASIC_INFO info{};
    if (!GetFileInformationByHandleEx(h_, FileBasicInfo, &info, sizeof info)) {
      return fail(osError("chmod", path_, GetLastError()));
    }
    if ((info.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) return ok();
    // Zero times leave them unchanged; zero attributes would too, so a file
    // left with none is set to "normal".
    FILE_BASIC_INFO change{};
    change.FileAttributes = info.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
    if (change.FileAttributes == 0) change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(h_, FileBasicInfo, &change, sizeof change)) {
      return fail(osError("chmod", path_, GetLastError()));
    }
    return ok();
  }

 private:
  HANDLE h_;
  std::string path_;
};

class WinFileSystem final : public FileSystem {
 public:
  Result<std::string> userConfigDir() override {
    const std::string appData = getEnv("AppData");
    if (appData.empty()) return fail("%AppData% is not defined");
    return appData;
  }

  Result<void> makeDirs(const std::string& dir) override {
    std::error_code ec;
    std::filesystem::create_directories(pathFromUTF8(dir), ec);
    if (ec) return fail("mkdir " + dir + ": " + ec.message());
    return ok();
  }

  Result<Info> inspect(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(win::wide(path).c_str(), GetFileExInfoStandard, &data)) {
      const DWORD code = GetLastError();
      if (notFound(code)) return Info{};
      return fail(osError("stat", path, code));
    }
    const DWORD a = data.dwFileAttributes;
    const bool regular = (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
    const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return Info{true, regular, size};
  }

  Result<std::unique_ptr<ReadFile>> openRead(const std::string& path) override {
    // The link itself, not its target, so a link swapped in is refused. No
    // delete sharing, so the file cannot be renamed away while it is open;
    // the attribute right is for restrict().
    HANDLE h = CreateFileW(win::wide(path).c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(osError("open", path, GetLastError()));
    auto file = std::make_unique<HandleReadFile>(h, path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return fail(osError("stat", path, GetLastError()));
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        GetFileType(h) != FILE_TYPE_DISK) {
      return fail("open " + path + ": not a regular file");
    }
    return std::unique_ptr<ReadFile>(std::move(file));
  }

  Result<std::unique_ptr<TempFile>> createTemp(const std::string& dir, const std::string& name) override {
    const std::string path = dir + "\\" + name;
    HANDLE h =
        CreateFileW(win::wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(osError("open", path, GetLastError()));
    return std::unique_ptr<TempFile>(std::make_unique<HandleFile>(h, path));
  }

  Result<void> rename(const std::string& from, const std::string& to) override {
    if (!MoveFileExW(win::wide(from).c_str(), win::wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return fail("rename " + from + " " + to + ": " + win::errorText(GetLastError()));
    }
    return ok();
  }

  Result<void> remove(const std::string& path) override {
    if (!DeleteFileW(win::wide(path).c_str())) return fail(osError("remove", path, GetLastError()));
    return ok();
  }
};

}  // namespace

std::shared_ptr<FileSystem> NewPlatformFileSystem() {
  static const std::shared_ptr<FileSystem> fs = std::make_shared<WinFileSystem>();
  return fs;
}

}  // namespace base
