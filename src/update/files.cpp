/*
 * Holds the file operations that staging and activating an update are built from, with failures
 * reported as text naming the file. The staged, download and backup names are derived by appending
 * to the program's path, so those files lie in its directory. `OutputFile` is used in the order
 * create, write, close.
 */
#include "update/files.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/fs.h"

namespace update {

base::Result<std::filesystem::path> executablePath() {
  // Linux reports a running file that was renamed under its new name, so
  // after an activation /proc/self/exe reads "<program>.bak". The first
  // answer, given before anything was renamed (activation reads it first),
  // stays the program's path for the whole run.
  static std::mutex mu;
  static std::optional<std::filesystem::path> remembered;
  const std::lock_guard lock(mu);
  if (remembered) return *remembered;
  auto p = readExecutablePath();
  // Only a success is remembered; after a failure the next call asks the system again.
  if (p) remembered = *p;
  return p;
}

std::filesystem::path stagedPath(const std::filesystem::path& exe) {
  std::filesystem::path p = exe;
  p += ".new";
  return p;
}

// For "telvix.exe" this gives "telvix.exe.new.download", so an unfinished download does not carry
// the staged file's name.
std::filesystem::path downloadPath(const std::filesystem::path& exe) {
  std::filesystem::path p = stagedPath(exe);
  p += ".download";
  return p;
}

std::filesystem::path backupPath(const std::filesystem::path& exe) {
  std::filesystem::path p = exe;
  p += ".bak";
  return p;
}

void removeQuietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

base::Result<std::string> readHead(const std::filesystem::path& p, std::size_t limit) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return base::fail("open " + base::utf8FromPath(p) + ": " + std::strerror(errno));
  std::string out(limit, '\0');
  in.read(out.data(), static_cast<std::streamsize>(limit));
  // Reaching the end of a shorter file sets the fail bit but not the bad bit, so it is not an
  // error here; `gcount` then gives the real length.
  if (in.bad()) return base::fail("read " + base::utf8FromPath(p) + ": " + std::strerror(errno));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

base::Result<void> renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) return base::fail("rename " + base::utf8FromPath(from) + " " + base::utf8FromPath(to) + ": " + ec.message());
  return base::ok();
}

base::Result<void> OutputFile::create(const std::filesystem::path& p) {
  path_ = p;
  out_.open(p, std::ios::binary | std::ios::out | std::ios::trunc);
  if (!out_) return base::fail("open " + base::utf8FromPath(p) + ": " + std::strerror(errno));
  return base::ok();
}

base::Result<void> OutputFile::write(std::string_view data) {
  out_.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out_) return base::fail("write " + base::utf8FromPath(path_) + ": " + std::strerror(errno));
  return base::ok();
}

// Must be called to learn whether the data was written: the stream buffers, so a full disk may
// show up only at this flush, and the destructor would drop the error. Closing a file that is not
// open succeeds.
base::Result<void> OutputFile::close() {
  if (!out_.is_open()) return base::ok();
  out_.flush();
  const bool good = static_cast<bool>(out_);
  out_.close();
  if (!good || out_.fail()) return base::fail("close " + base::utf8FromPath(path_) + ": " + std::strerror(errno));
  return base::ok();
}

}  // namespace update
