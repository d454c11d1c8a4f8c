#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/fs.h"
#include "base/process.h"
#include "base/random.h"
#include "base/text.h"
#include "helperd/install.h"
#include "helperd/platform.h"
#include "support/build_dir.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace helperd {
namespace {

std::string helperProgram() {
  return (testsupport::buildDir() / "src/helperd/telvix-helper").string();
}

// The unit as systemd reads it: systemd-analyze finds nothing to warn
// about (an unknown directive, a bad value, a missing program), with the
// socket under /run (made by systemd) and elsewhere (named writable).
TEST(UnitFile, SystemdAcceptsItAsWritten) {
  testsupport::TempDir dir;
  for (const char* socket : {"/run/telvix/helper.sock", "/var/lib/telvix-sock/helper.sock"}) {
    SCOPED_TRACE(socket);
    auto unit = UnitFileText(helperProgram(), socket);
    ASSERT_TRUE(unit) << unit.error().message();
    const auto file = dir / "telvix-helper.service";
    ASSERT_TRUE(base::writeFileAtomic(file, *unit));
    auto out = base::runProcess(base::Context::background().withTimeout(30s), "systemd-analyze",
                                {"verify", "--man=no", file.string()});
    EXPECT_FALSE(out.error) << out.output;
    EXPECT_EQ(out.output, "") << *unit;
  }
}

// What the unit promises: ready only once the saved lock is back (notify),
// ordered before the network, tunnels that survive a restart, and a
// sandbox that leaves the service what nftables and tunnels need.
TEST(UnitFile, ReadyBeforeTheNetworkAndSandboxed) {
  auto unit = UnitFileText("/usr/libexec/telvix/telvix-helper", "/run/telvix/helper.sock");
  ASSERT_TRUE(unit);
  std::set<std::string> lines;
  for (const auto& l : base::split(*unit, "\n")) lines.insert(l);
  for (const char* want :
       {"Type=notify", "ExecStart=/usr/libexec/telvix/telvix-helper run", "Wants=network-pre.target",
        "Before=network-pre.target shutdown.target", "DefaultDependencies=no", "KillMode=process",
        "ProtectSystem=strict", "ProtectHome=yes", "NoNewPrivileges=yes",
        "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE", "StateDirectory=telvix",
        "RuntimeDirectory=wireguard telvix", "RuntimeDirectoryPreserve=yes"}) {
    EXPECT_TRUE(lines.contains(want)) << want << "\n" << *unit;
  }
  for (const char* bad : {"", "relative/telvix-helper", "/opt/my apps/telvix-helper", "/opt/%h/x",
                          "/opt/x\nExecStartPre=/bin/sh", "/opt/$HOME/x", "/opt/a;b"}) {
    EXPECT_FALSE(UnitFileText(bad, "/run/telvix/helper.sock")) << bad;
    EXPECT_FALSE(UnitFileText("/usr/libexec/telvix/telvix-helper", bad)) << bad;
  }
}

TEST(Principal, NumericUserIdsOnly) {
  for (const char* ok : {"0", "1000", "4294967294"}) EXPECT_TRUE(validPrincipal(ok)) << ok;
  for (const char* bad : {"", "-1", "+5", "alice", "1000 ", "4294967295", "12345678901", "S-1-5-18"}) {
    EXPECT_FALSE(validPrincipal(bad)) << bad;
  }
}

// A folder only root may write, as a system folder is (/tmp, where the
// other tests work, is open to every user).
class RootOnlyDir {
 public:
  RootOnlyDir() {
    std::uint64_t r = 0;
    (void)base::secureRandom(&r, sizeof r);
    path_ = "/run/telvix-test-" + std::to_string(r);
    std::filesystem::create_directories(path_);
    ::chmod(path_.c_str(), 0755);
  }
  ~RootOnlyDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs `program` with `args` as on a machine without systemd: in a mount
// namespace of its own where an empty tmpfs hides /run/systemd (where
// systemd says it runs), so the same path is tested with systemd running
// or not; with the options in `unshareFlags` too.
base::RunOutput runWithoutSystemd(const std::string& program, const std::vector<std::string>& args,
                                  std::vector<std::string> unshareFlags = {}) {
  std::vector<std::string> argv = std::move(unshareFlags);
  argv.insert(argv.end(), {"--mount", "--propagation", "private", "sh", "-c",
                           "[ ! -d /run/systemd ] || mount -t tmpfs -o mode=0755 tmpfs /run/systemd || exit 97\n"
                           "exec \"$@\"",
                           "sh", program});
  argv.insert(argv.end(), args.begin(), args.end());
  return base::runProcess(base::Context::background().withTimeout(30s), "unshare", argv);
}

// The real program, as pkexec runs it, on a machine without systemd: the
// helper is copied into a root-only folder, the allowed user is written
// root-only, and the output says no unit was installed and how to start
// the copy; uninstall removes both.
TEST(InstallCommand, WithoutSystemdCopiesTheHelperRecordsTheUserAndSaysWhatToDo) {
  if (::geteuid() != 0) GTEST_SKIP() << "install needs root";
  testsupport::TempDir dir;
  RootOnlyDir root;
  const auto settings = dir / "etc/telvix/helper.json";
  const auto units = dir / "units";
  const auto installDir = root / "libexec/telvix";
  const auto copy = installDir / "telvix-helper";
  std::filesystem::create_directories(units);
  // Started from a folder its user can write (a build folder, a download):
  // what gets registered is the root-only copy, never this file.
  const auto userDir = dir / "user";
  std::filesystem::create_directories(userDir);
  std::filesystem::copy_file(helperProgram(), userDir / "telvix-helper");
  ASSERT_EQ(::chown(userDir.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown((userDir / "telvix-helper").c_str(), 4242, 4242), 0);
  auto run = [&](const std::vector<std::string>& args) {
    return runWithoutSystemd((userDir / "telvix-helper").string(), args);
  };
  auto res = run({"install", "--allow", "1000", "--settings", settings.string(), "--unit-dir", units.string(),
                  "--socket", (dir / "run/helper.sock").string(), "--lock-file", (dir / "lock.json").string(),
                  "--install-dir", installDir.string()});
  ASSERT_FALSE(res.error) << res.output;
  EXPECT_NE(res.output.find("Installed the helper as " + copy.string()), std::string::npos) << res.output;
  EXPECT_NE(res.output.find("Allowed user 1000"), std::string::npos) << res.output;
  EXPECT_NE(res.output.find("systemd is not running: no service unit installed; start the helper as root with: " +
                            copy.string() + " run"),
            std::string::npos)
      << res.output;
  EXPECT_EQ(res.output.find(userDir.string()), std::string::npos) << res.output;
  EXPECT_TRUE(std::filesystem::is_empty(units));
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_FALSE(
      base::runProcess(base::Context::background().withTimeout(30s), "cmp", {copy.string(), helperProgram()}).error)
      << "the copy differs from the helper";
  ASSERT_EQ(::stat(installDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "a folder install made keeps root's 0755 whatever the umask";
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_NE(base::readFile(settings).value_or("").find("\"allowedPrincipal\": \"1000\""), std::string::npos);

  auto bad = run({"install", "--allow", "alice", "--settings", settings.string()});
  ASSERT_TRUE(bad.error);
  EXPECT_NE(bad.output.find("install needs --allow with a valid user"), std::string::npos) << bad.output;
  EXPECT_NE(base::readFile(settings).value_or("").find("1000"), std::string::npos)
      << "a refused install changes nothing";

  // Uninstall in a network namespace of its own, so the table it removes
  // is not the machine's.
  auto un = runWithoutSystemd(helperProgram(),
                              {"uninstall", "--settings", settings.string(), "--unit-dir", units.string(), "--socket",
                               (dir / "run/helper.sock").string(), "--lock-file", (dir / "lock.json").string(),
                               "--install-dir", installDir.string()},
                              {"--net"});
  ASSERT_FALSE(un.error) << un.output;
  EXPECT_NE(un.output.find("Network lock released"), std::string::npos) << un.output;
  EXPECT_FALSE(std::filesystem::exists(settings));
  EXPECT_FALSE(std::filesystem::exists(copy));
}

// Install never registers a helper that someone other than root could
// replace, through the file or any folder on its way, and then records
// nothing at all.
TEST(InstallService, RefusesAFolderChainOthersCanWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "install needs root";
  testsupport::TempDir tmp;
  RootOnlyDir root;
  std::filesystem::create_directories(root / "user/telvix");
  ASSERT_EQ(::chown((root / "user").c_str(), 4242, 4242), 0);
  std::filesystem::create_directories(root / "group/telvix");
  ASSERT_EQ(::chown((root / "group").c_str(), 0, 4242), 0);
  ::chmod((root / "group").c_str(), 0775);
  const struct {
    std::filesystem::path dir;
    std::string why;
  } cases[] = {
      {tmp / "libexec", "/tmp can be changed by users other than root (owner 0, group 0, mode 1777)"},
      {root / "user/telvix", (root / "user").string() + " can be changed by users other than root (owner 4242"},
      {root / "group/telvix",
       (root / "group").string() + " can be changed by users other than root (owner 0, group 4242"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    InstallRequest req;
    req.principal = "1000";
    req.paths.settingsFile = tmp / "helper.json";
    req.installDir = c.dir;
    req.self = helperProgram();
    auto r = InstallService(req);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("refusing to install into " + c.dir.string() + ": " + c.why), std::string::npos)
        << r.error().message();
    EXPECT_FALSE(std::filesystem::exists(c.dir / "telvix-helper"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "helper.json"));
  }
}

// With the distribution's unit present the package runs its own helper:
// install records the allowed user and nothing else.
TEST(InstallService, WithAPackagedUnitOnlyRecordsTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "install needs root";
  testsupport::TempDir tmp;
  RootOnlyDir root;
  std::filesystem::create_directories(tmp / "lib/systemd/system");
  ASSERT_TRUE(base::writeFileAtomic(tmp / "lib/systemd/system/telvix-helper.service", "[Service]\n"));
  InstallRequest req;
  req.principal = "1000";
  req.paths.settingsFile = tmp / "helper.json";
  req.unitDir = tmp / "units";
  req.installDir = root / "libexec";
  req.packagedUnitDirs = {tmp / "missing", tmp / "lib/systemd/system"};
  req.self = helperProgram();
  auto r = InstallService(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "Allowed user 1000 (settings in " + (tmp / "helper.json").string() + ")\nThe packaged unit " +
                    (tmp / "lib/systemd/system/telvix-helper.service").string() +
                    " runs the helper; nothing else to install\n");
  EXPECT_NE(base::readFile(tmp / "helper.json").value_or("").find("1000"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root / "libexec"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "units"));
}

}  // namespace
}  // namespace helperd
