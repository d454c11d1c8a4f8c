// windows.h first: the other Win32 headers depend on it.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "base/win.h"
#include "helperd/pipe_win.h"
#include "helperd/platform.h"
#include "helperd/service_win.h"
#include "helperd/store.h"
#include "helperd/under_wine_win.h"
#include "support/temp_dir.h"

namespace helperd {
namespace {

TEST(ServiceCommand, QuotedExecutableThenRun) {
  struct Case {
    std::string exe, want;
  } cases[] = {
      {R"(C:\Program Files\Telvix\telvix-helper.exe)", R"("C:\Program Files\Telvix\telvix-helper.exe" run)"},
      {R"(C:\t\telvix-helper.exe)", R"("C:\t\telvix-helper.exe" run)"},
  };
  for (const auto& c : cases) {
    auto got = ServiceCommandLine(c.exe);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  for (const std::string bad : {"", R"(C:\a" --settings "C:\evil)"}) EXPECT_FALSE(ServiceCommandLine(bad)) << bad;
}

std::vector<std::string> aceSIDs(PACL dacl) {
  std::vector<std::string> sids;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<PSID>(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart), &text);
    sids.push_back(base::win::utf8(text));
    LocalFree(text);
  }
  return sids;
}

TEST(SettingsFolder, OnlySystemAndAdministratorsInheritNothing) {
  testsupport::TempDir dir;
  const auto folder = dir / "Telvix" / "Helper";
  ASSERT_TRUE(win::SecureFolder(folder));
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(folder.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, &dacl, nullptr, &sd);
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << base::win::errorText(rc);
  const std::vector<std::string> want{"S-1-5-18", "S-1-5-32-544"};
  if (testing::runningUnderWine() && aceSIDs(dacl) != want) {
    LocalFree(sd);
    GTEST_SKIP() << "Wine does not keep a folder's DACL; the calls that set it succeeded";
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "the DACL must not inherit from the folder above";
  ASSERT_NE(dacl, nullptr);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(allowed->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
              OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  }
  EXPECT_EQ(aceSIDs(dacl), want);
  LocalFree(sd);
}

std::filesystem::path helperExe() {
  const std::string dir = base::getEnv("TELVIX_TEST_BINARY_DIR");
  if (dir.empty()) return {};
  return base::pathFromUTF8(dir) / "src" / "helperd" / "telvix-helper.exe";
}

struct ServiceConfig {
  bool exists = false;
  std::string command, account, error;
  DWORD startType = 0, type = 0;
};

ServiceConfig queryService() {
  ServiceConfig out;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) {
    out.error = "open SCM: " + base::win::errorText(GetLastError());
    return out;
  }
  SC_HANDLE svc = OpenServiceW(scm, base::win::wide(ServiceName).c_str(), SERVICE_QUERY_CONFIG);
  if (svc == nullptr) out.error = "open service: " + base::win::errorText(GetLastError());
  if (svc != nullptr) {
    std::vector<unsigned char> buf(8192);
    DWORD need = 0;
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(svc, cfg, static_cast<DWORD>(buf.size()), &need)) {
      out.error = "query service: " + base::win::errorText(GetLastError());
    } else {
      out.exists = true;
      out.command = base::win::utf8(cfg->lpBinaryPathName);
      out.account = base::win::utf8(cfg->lpServiceStartName);
      out.startType = cfg->dwStartType;
      out.type = cfg->dwServiceType;
    }
    CloseServiceHandle(svc);
  }
  CloseServiceHandle(scm);
  return out;
}

// install registers the service with the Service Control Manager (Wine's
// services.exe here) and records the allowed user; uninstall takes both
// away again.
TEST(ServiceInstall, InstallAndUninstallThroughTheServiceControlManager) {
  const auto exe = helperExe();
  if (exe.empty() || !std::filesystem::exists(exe)) GTEST_SKIP() << "telvix-helper.exe not built beside the tests";
  auto sid = win::processUserSID();
  ASSERT_TRUE(sid) << sid.error().message();
  const Paths paths = DefaultPaths();
  const auto ctx = base::Context::background().withTimeout(std::chrono::seconds(120));

  const auto install = base::runProcess(ctx, base::utf8FromPath(exe), {"install", "--allow", *sid});
  // The service starts; where it cannot run (no filtering engine under
  // Wine) install says so instead of claiming success.
  if (install.error) {
    EXPECT_NE(install.output.find("start service: "), std::string::npos) << install.output;
  } else {
    EXPECT_NE(install.output.find("Started service TelvixHelper"), std::string::npos) << install.output;
  }
  EXPECT_NE(install.output.find("Allowed user " + *sid), std::string::npos) << install.output;
  EXPECT_NE(install.output.find("Registered service TelvixHelper (\""), std::string::npos) << install.output;
  auto saved = NewFileSettingsStore(paths.settingsFile)->Load();
  ASSERT_TRUE(saved && *saved) << (saved ? "no settings" : saved.error().message());
  EXPECT_EQ((*saved)->AllowedPrincipal, *sid);

  // Wine's services.exe does not keep a service steady once its start has
  // failed (it vanishes and reappears between calls), so there only what
  // install and uninstall did themselves is checked.
  const bool wine = testing::runningUnderWine();
  if (!wine) {
    const ServiceConfig cfg = queryService();
    ASSERT_TRUE(cfg.exists) << cfg.error << "\n" << install.output;
    EXPECT_TRUE(cfg.command.starts_with("\"") && cfg.command.ends_with(R"(\src\helperd\telvix-helper.exe" run)"))
        << cfg.command;
    EXPECT_EQ(cfg.startType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(cfg.type & SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_TRUE(base::equalFold(cfg.account, "LocalSystem")) << cfg.account;
    // A second install updates the same service instead of failing.
    const auto again = base::runProcess(ctx, base::utf8FromPath(exe), {"install", "--allow", *sid});
    EXPECT_NE(again.output.find("Updated service TelvixHelper"), std::string::npos) << again.output;
  }

  const auto uninstall = base::runProcess(ctx, base::utf8FromPath(exe), {"uninstall"});
  EXPECT_NE(uninstall.output.find("Removed settings"), std::string::npos) << uninstall.output;
  if (uninstall.error) {
    // Only the filters may be left to a later uninstall, and it says so.
    EXPECT_NE(uninstall.output.find("release network lock"), std::string::npos) << uninstall.output;
  }
  auto gone = NewFileSettingsStore(paths.settingsFile)->Load();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  if (wine) GTEST_SKIP() << "Wine's services.exe: the service's registration and removal were not checked";
  EXPECT_NE(uninstall.output.find("Removed service TelvixHelper"), std::string::npos) << uninstall.output;
  EXPECT_FALSE(queryService().exists);
}

TEST(ServiceInstall, RefusesAUserThatIsNoSID) {
  InstallRequest req;
  req.principal = "1000";
  req.paths = DefaultPaths();
  auto r = InstallService(req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("invalid user SID"), std::string::npos);
}

}  // namespace
}  // namespace helperd
