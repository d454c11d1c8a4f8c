#include "base/fs.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "base/random.h"

namespace base {
namespace {

constexpr std::string_view kTempSuffix = ".tmp";

std::string tempPrefix(const std::filesystem::path& target) {
  return "." + utf8FromPath(target.stem()) + "-";
}

std::string randomTempName(const std::filesystem::path& target) {
  std::uint64_t r = 0;
  if (!secureRandom(&r, sizeof r)) {
    // Uniqueness is what matters here, and exclusive creation enforces it.
    r = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return tempPrefix(target) + std::to_string(r) + std::string(kTempSuffix);
}

// Owner-only modes are "restricted"; any other mode is merely set.
std::string modeStep(const WriteOptions& o) {
  if ((o.mode & 077) == 0) return "restrict temporary " + o.what + " permissions";
  return "set mode of temporary " + o.what;
}

}  // namespace

std::filesystem::path pathFromUTF8(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::string utf8FromPath(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

Result<std::string> FileSystem::absolute(std::string_view path) {
  std::error_code ec;
  const auto p = std::filesystem::absolute(pathFromUTF8(path), ec);
  if (ec) return fail(ec.message());
  return utf8FromPath(p.lexically_normal());
}

Result<std::vector<std::string>> FileSystem::list(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(pathFromUTF8(dir), ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(utf8FromPath(it->path().filename()));
  }
  if (ec) return fail("list " + dir + ": " + ec.message());
  return names;
}

Result<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + utf8FromPath(path) + ": cannot open file");
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("read " + utf8FromPath(path) + ": read error");
  return data;
}

bool isAtomicWriteTemp(std::string_view name, const std::filesystem::path& target) {
  const std::string prefix = tempPrefix(target);
  if (!name.starts_with(prefix) || !name.ends_with(kTempSuffix)) return false;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - kTempSuffix.size());
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

AtomicFile::AtomicFile(FileSystem& fs, std::string target, WriteOptions options,
                       std::unique_ptr<FileSystem::TempFile> file)
    : fs_(&fs),
      target_(std::move(target)),
      options_(std::move(options)),
      file_(std::move(file)),
      tmpPath_(file_->path()) {}

AtomicFile::~AtomicFile() {
  if (done_ || file_ == nullptr) return;
  file_.reset();  // closed first, so that it can be removed on Windows too
  (void)fs_->remove(tmpPath_);
}

Result<AtomicFile> AtomicFile::create(FileSystem& fs, const std::filesystem::path& target, WriteOptions options) {
  const std::filesystem::path parent = target.parent_path();
  const std::string dir = parent.empty() ? std::string(".") : utf8FromPath(parent);
  auto tmp = fs.createTemp(dir, randomTempName(target));
  if (!tmp) return fail(options.what.empty() ? tmp.error() : wrap("create temporary " + options.what, tmp.error()));
  AtomicFile file(fs, utf8FromPath(target), std::move(options), std::move(*tmp));
  if (auto r = file.file_->setMode(file.options_.mode); !r)
    return fail(file.failed(modeStep(file.options_), r.error()).error());
  return file;
}

Result<void> AtomicFile::failed(std::string_view step, const Error& e) {
  file_.reset();
  (void)fs_->remove(tmpPath_);
  done_ = true;
  return fail(options_.what.empty() ? e : wrap(step, e));
}

Result<void> AtomicFile::write(std::string_view data) {
  if (done_) return fail("write " + tmpPath_ + ": file already finished");
  if (auto r = file_->write(data); !r) return failed("write " + options_.what, r.error());
  return ok();
}

Result<void> AtomicFile::commit() {
  if (done_) return fail("commit " + tmpPath_ + ": file already finished");
  if (auto r = file_->sync(); !r) return failed("sync " + options_.what, r.error());
  if (auto r = file_->close(); !r) return failed("close " + options_.what, r.error());
  if (auto r = fs_->rename(tmpPath_, target_); !r) return failed("replace " + options_.what, r.error());
  done_ = true;
  return ok();
}

Result<void> writeFileAtomic(FileSystem& fs, const std::filesystem::path& path, std::string_view data,
                             const WriteOptions& options) {
  auto file = AtomicFile::create(fs, path, options);
  if (!file) return fail(file.error());
  if (auto r = file->write(data); !r) return r;
  return file->commit();
}

Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data, const WriteOptions& options) {
  return writeFileAtomic(*NewPlatformFileSystem(), path, data, options);
}

}  // namespace base
