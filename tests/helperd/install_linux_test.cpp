#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "helperd/install.h"
#include "helperd/platform.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace helperd {
namespace {

std::string helperProgram() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src/helperd/telvix-helper")
      .string();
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

// The real program, as pkexec runs it, on a machine without systemd: the
// allowed user is written root-only and the output says no unit was
// installed and how to start the helper.
TEST(InstallCommand, WithoutSystemdRecordsTheUserAndSaysWhatToDo) {
  if (::geteuid() != 0) GTEST_SKIP() << "install needs root";
  if (SystemdRunning()) GTEST_SKIP() << "systemd runs here; this covers the machine without it";
  testsupport::TempDir dir;
  const auto settings = dir / "etc/telvix/helper.json";
  const auto units = dir / "units";
  std::filesystem::create_directories(units);
  auto run = [&](std::vector<std::string> args) {
    return base::runProcess(base::Context::background().withTimeout(30s), helperProgram(), args);
  };
  auto res = run({"install", "--allow", "1000", "--settings", settings.string(), "--unit-dir", units.string(),
                  "--socket", (dir / "run/helper.sock").string(), "--lock-file", (dir / "lock.json").string()});
  ASSERT_FALSE(res.error) << res.output;
  EXPECT_NE(res.output.find("Allowed user 1000"), std::string::npos) << res.output;
  EXPECT_NE(res.output.find("systemd is not running: no service unit installed"), std::string::npos) << res.output;
  EXPECT_TRUE(std::filesystem::is_empty(units));
  struct stat st {};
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
  std::vector<std::string> argv{"-n",
                                helperProgram(),
                                "uninstall",
                                "--settings",
                                settings.string(),
                                "--unit-dir",
                                units.string(),
                                "--socket",
                                (dir / "run/helper.sock").string(),
                                "--lock-file",
                                (dir / "lock.json").string()};
  auto un = base::runProcess(base::Context::background().withTimeout(30s), "unshare", argv);
  ASSERT_FALSE(un.error) << un.output;
  EXPECT_NE(un.output.find("Network lock released"), std::string::npos) << un.output;
  EXPECT_FALSE(std::filesystem::exists(settings));
}

}  // namespace
}  // namespace helperd
