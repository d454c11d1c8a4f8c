#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "update/files.h"
#include "update/update.h"

namespace update {
namespace {

// Moves `exe` aside to the backup name and `candidate` into its place; puts
// the previous program back when the second step fails.
base::Result<void> swapIn(const std::filesystem::path& exe, const std::filesystem::path& candidate,
                          const RenameFn& rename) {
  const std::filesystem::path backup = backupPath(exe);
  removeQuietly(backup);
  if (auto r = rename(exe, backup); !r) {
    return base::fail(base::Error::wrapping("failed to backup current binary: " + r.error().message(), r.error()));
  }
  if (auto r = rename(candidate, exe); !r) {
    (void)rename(backup, exe);
    return base::fail(base::Error::wrapping("failed to activate new binary: " + r.error().message(), r.error()));
  }
  return base::ok();
}

bool isRegularFile(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(p, ec));
}

// The staged file under the program's own name in another letter case, as
// a copy by another tool or a case-insensitive volume may leave it: the
// first such regular file in name order. No other name is taken. Staging
// only ever writes "<program>.new", and in a shared folder such as Downloads
// any other "*.new" belongs to somebody else and is not checked by anyone.
std::optional<std::filesystem::path> findOtherStaged(const std::filesystem::path& exe) {
  const std::string want = base::asciiLower(base::utf8FromPath(stagedPath(exe).filename()));
  std::error_code ec;
  std::vector<std::filesystem::path> names;
  std::filesystem::path dir = exe.parent_path();
  if (dir.empty()) dir = ".";
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (base::asciiLower(base::utf8FromPath(it->path().filename())) == want) names.push_back(it->path());
  }
  std::sort(names.begin(), names.end(), [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return base::utf8FromPath(a.filename()) < base::utf8FromPath(b.filename());
  });
  for (const std::filesystem::path& p : names) {
    if (isRegularFile(p)) return p;
  }
  return std::nullopt;
}

}  // namespace

base::Result<void> applyPendingStagedUpdateWith(const std::filesystem::path& exe, const RenameFn& rename) {
  const std::filesystem::path staged = stagedPath(exe);
  if (isRegularFile(staged)) return swapIn(exe, staged, rename);

  const auto other = findOtherStaged(exe);
  if (!other) return base::ok();
  if (auto r = swapIn(exe, *other, rename); !r) return r;
  // The previous program may still be running from the backup (Windows
  // keeps it locked), so a failed removal is expected and harmless.
  removeQuietly(backupPath(exe));
  return base::ok();
}

base::Result<void> applyPendingStagedUpdateAt(const std::filesystem::path& exe) {
  return applyPendingStagedUpdateWith(exe, renameFile);
}

base::Result<void> ApplyPendingStagedUpdate() {
  auto exe = executablePath();
  if (!exe) return base::fail(exe.error());
  return applyPendingStagedUpdateAt(*exe);
}

}  // namespace update
