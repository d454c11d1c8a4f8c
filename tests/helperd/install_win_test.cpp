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
#include "support/build_dir.h"
#include "support/path_security_win.h"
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

// Whether others could change the helper or a folder on its way, judged
// from the descriptors real Windows folders carry (as icacls shows them):
// the program and its own folder may not let anyone else add or change a
// file; a folder above may let users add folders (C:\ does) but not
// delete, re-permit or take over what is in it; the owner is trusted.
TEST(HelperChain, OnlyAdministratorsMayChangeTheProgramOrAFolderOnItsWay) {
  const std::string ti = std::string(win::TrustedInstallerSID);
  const std::string admin = "S-1-5-21-1-2-3-500";
  const win::Trust trust{"S-1-5-21-1-2-3-1000", {admin}};
  struct Case {
    const char* name;
    std::string sddl;
    bool leaf;
    std::string why;  // empty: nobody else can change it
  } cases[] = {
      {"the install folder", "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", true, ""},
      {"Program Files",
       "O:" + ti + "D:PAI(A;;FA;;;" + ti + ")(A;OICIIO;GA;;;" + ti +
           ")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)"
           "(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)",
       false, ""},
      {"C:\\ above",
       "O:" + ti + "D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)",
       false, ""},
      {"C:\\ as the program's folder",
       "O:" + ti + "D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)",
       true, "can be changed by S-1-5-11 (access 0x4)"},
      {"ProgramData above",
       "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;DCLCRPCR;;;BU)", false,
       ""},
      {"ProgramData as the program's folder",
       "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;DCLCRPCR;;;BU)", true,
       "can be changed by S-1-5-32-545 (access 0x116)"},
      {"users may delete inside", "O:BAD:(A;;FA;;;SY)(A;;0x1200e9;;;BU)", false,
       "can be changed by S-1-5-32-545 (access 0x1200e9)"},
      {"users may re-permit", "O:BAD:(A;;FA;;;SY)(A;;WD;;;BU)", false,
       "can be changed by S-1-5-32-545 (access 0x40000)"},
      {"a user may write the program", "O:BAD:(A;;FA;;;SY)(A;;0x12019f;;;S-1-5-21-1-2-3-1001)", true,
       "can be changed by S-1-5-21-1-2-3-1001 (access 0x12019f)"},
      {"a user's own folder", "O:S-1-5-21-1-2-3-1001D:(A;;FA;;;SY)(A;;FA;;;BA)", false,
       "is owned by S-1-5-21-1-2-3-1001"},
      {"an administrator's own folder", "O:" + admin + "D:(A;;FA;;;SY)(A;;FA;;;" + admin + ")", true, ""},
      {"the installing account's folder", "O:" + trust.self + "D:(A;;FA;;;" + trust.self + ")", true, ""},
      {"users denied writing", "O:BAD:(D;;FA;;;BU)(A;;FA;;;SY)(A;;0x1200a9;;;BU)", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(base::win::wide(c.sddl).c_str(), SDDL_REVISION_1,
                                                                     &sd, nullptr))
        << base::win::errorText(GetLastError());
    const auto why = win::OthersCanChange(sd, c.leaf, trust);
    LocalFree(sd);
    EXPECT_EQ(why.value_or(""), c.why);
  }
  // No access list at all (a NULL DACL) lets everyone do everything.
  SECURITY_DESCRIPTOR open{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
  PSID ba = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-32-544", &ba));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&open, ba, FALSE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
  EXPECT_EQ(win::OthersCanChange(&open, false, trust).value_or(""), "is open to everyone (it has no access list)");
  LocalFree(ba);
}

// The folder is made with its descriptor (owned by Administrators) and the
// descriptor is set again, also on a folder that was there: LocalSystem and
// Administrators only, passed on to what is made inside, protected from
// the folders above.
TEST(SettingsFolder, MadeAndSetWithAProtectedSystemAndAdministratorsDacl) {
  const std::string want = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  testsupport::TempDir dir;
  const auto folder = dir / "Telvix" / "Helper";
  const std::string path = base::utf8FromPath(folder);
  using Call = testsupport::PathSecurityRecorder::Call;
  {
    testsupport::PathSecurityRecorder recorder;
    ASSERT_TRUE(win::SecureFolder(folder));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(recorder.calls(), (std::vector<Call>{{"create directory", path, want}, {"set security", path, want}}));
  }
  testsupport::PathSecurityRecorder recorder;
  ASSERT_TRUE(win::SecureFolder(folder));
  EXPECT_EQ(recorder.calls(), (std::vector<Call>{{"set security", path, want}})) << "a folder that was there";
}

// What Windows then keeps for the folder. Wine keeps no file DACL: it
// shows one made from the Unix mode bits.
TEST(SettingsFolder, ReadBackOnlySystemAndAdministratorsInheritNothing) {
  if (testing::runningUnderWine()) GTEST_SKIP() << "Wine keeps no file DACL to read back";
  testsupport::TempDir dir;
  const auto folder = dir / "Telvix" / "Helper";
  ASSERT_TRUE(win::SecureFolder(folder));
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(folder.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, &dacl, nullptr, &sd);
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << base::win::errorText(rc);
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
  EXPECT_EQ(aceSIDs(dacl), (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544"}));
  LocalFree(sd);
}

std::filesystem::path helperExe() {
  return testsupport::buildDir() / "src" / "helperd" / "telvix-helper.exe";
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

// The message file the Event Log's source for the service names; empty
// when there is no such source.
std::string eventMessageFile() {
  wchar_t buf[1024];
  DWORD size = sizeof buf;
  const LSTATUS rc =
      RegGetValueW(HKEY_LOCAL_MACHINE, LR"(SYSTEM\CurrentControlSet\Services\EventLog\Application\TelvixHelper)",
                   L"EventMessageFile", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, buf, &size);
  return rc == ERROR_SUCCESS ? base::win::utf8(buf) : std::string();
}

// The service's state once the Service Control Manager is done with a
// start or a stop (Wine's services.exe is busy for seconds after a start
// that failed, and the service is not found meanwhile); 0 when it is gone
// or never settles within a minute.
DWORD settledState() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    DWORD state = 0;
    if (SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)) {
      if (SC_HANDLE svc = OpenServiceW(scm, base::win::wide(ServiceName).c_str(), SERVICE_QUERY_STATUS)) {
        SERVICE_STATUS st{};
        if (QueryServiceStatus(svc, &st)) state = st.dwCurrentState;
        CloseServiceHandle(svc);
      }
      CloseServiceHandle(scm);
    }
    if (state == SERVICE_STOPPED || state == SERVICE_RUNNING) return state;
    if (std::chrono::steady_clock::now() > until) return 0;
    Sleep(200);
  }
}

// install registers the service with the Service Control Manager (Wine's
// services.exe here), records the allowed user and starts the service;
// uninstall takes it away again. Under Wine the service cannot run: it
// needs the Windows Filtering Platform, which Wine lacks. install must say
// it did not start instead of claiming success, and uninstall must remove
// the settings and the event source, and say that the filters it cannot
// reach are left.
TEST(ServiceInstall, InstallAndUninstallThroughTheServiceControlManager) {
  const auto exe = helperExe();
  ASSERT_TRUE(std::filesystem::exists(exe)) << base::utf8FromPath(exe) << " is not built";
  auto sid = win::processUserSID();
  ASSERT_TRUE(sid) << sid.error().message();
  const Paths paths = DefaultPaths();
  const auto ctx = base::Context::background().withTimeout(std::chrono::seconds(120));
  const bool wine = testing::runningUnderWine();

  auto install = base::runProcess(ctx, base::utf8FromPath(exe), {"install", "--allow", *sid});
  std::erase(install.output, '\r');
  if (wine) {
    // It stops at once, or (on a loaded machine) does not even report in
    // time; either way install says it did not start.
    EXPECT_TRUE(install.error) << "a service that did not start was reported as installed";
    EXPECT_NE(install.output.find("\nstart service: "), std::string::npos) << install.output;
    EXPECT_EQ(install.output.find("Started service"), std::string::npos) << install.output;
    EXPECT_EQ(settledState(), static_cast<DWORD>(SERVICE_STOPPED));
  } else {
    EXPECT_FALSE(install.error) << install.output;
    EXPECT_NE(install.output.find("Started service TelvixHelper"), std::string::npos) << install.output;
    EXPECT_EQ(settledState(), static_cast<DWORD>(SERVICE_RUNNING));
  }
  EXPECT_NE(install.output.find("Allowed user " + *sid), std::string::npos) << install.output;
  // What is registered is a copy in a folder only administrators may
  // change, never the program install was started from ("Updated" where an
  // earlier run under Wine could not remove the service).
  const auto copy = base::pathFromUTF8(base::getEnv("ProgramFiles")) / "Telvix" / "telvix-helper.exe";
  const std::string command = "\"" + base::utf8FromPath(copy) + "\" run";
  EXPECT_NE(install.output.find("Installed the helper as " + base::utf8FromPath(copy)), std::string::npos)
      << install.output;
  EXPECT_NE(install.output.find("ed service TelvixHelper (" + command + ")"), std::string::npos) << install.output;
  EXPECT_TRUE(std::filesystem::is_regular_file(copy));
  // The Event Log reads the service's entries with the copy's messages.
  EXPECT_EQ(eventMessageFile(), base::utf8FromPath(copy));
  auto saved = NewFileSettingsStore(paths.settingsFile)->Load();
  ASSERT_TRUE(saved && *saved) << (saved ? "no settings" : saved.error().message());
  EXPECT_EQ((*saved)->AllowedPrincipal, *sid);

  // Wine's services.exe loses sight of a service for a while after its
  // start failed: the registration is read back once it is found again.
  ServiceConfig cfg;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !(cfg = queryService()).exists && std::chrono::steady_clock::now() < until;) {
    Sleep(200);
  }
  ASSERT_TRUE(cfg.exists) << cfg.error << "\n" << install.output;
  EXPECT_EQ(cfg.command, command);
  EXPECT_EQ(cfg.startType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(cfg.type & SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_TRUE(base::equalFold(cfg.account, "LocalSystem")) << cfg.account;

  auto uninstall = base::runProcess(ctx, base::utf8FromPath(exe), {"uninstall"});
  std::erase(uninstall.output, '\r');
  EXPECT_NE(uninstall.output.find("Removed settings"), std::string::npos) << uninstall.output;
  if (wine) {
    // The filters are left to a later uninstall, and it says so. (Whether
    // services.exe still finds the service to remove is its own matter:
    // see the next test.)
    EXPECT_TRUE(uninstall.error);
    EXPECT_NE(uninstall.output.find("release network lock: "), std::string::npos) << uninstall.output;
  } else {
    EXPECT_FALSE(uninstall.error) << uninstall.output;
    EXPECT_NE(uninstall.output.find("Removed service TelvixHelper"), std::string::npos) << uninstall.output;
  }
  EXPECT_EQ(eventMessageFile(), "") << "the event source stays registered";
  auto gone = NewFileSettingsStore(paths.settingsFile)->Load();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

// A second install updates the service it made, and uninstall deletes it.
// Wine's services.exe loses a service whose start failed and finds it
// again later (a second install meanwhile registers it anew, and it is
// still listed after its deletion): only Windows shows this.
TEST(ServiceInstall, ReinstallUpdatesAndUninstallDeletesTheService) {
  if (testing::runningUnderWine()) GTEST_SKIP() << "Wine's services.exe loses and finds again a service that failed";
  const auto exe = helperExe();
  ASSERT_TRUE(std::filesystem::exists(exe)) << base::utf8FromPath(exe) << " is not built";
  auto sid = win::processUserSID();
  ASSERT_TRUE(sid) << sid.error().message();
  const auto ctx = base::Context::background().withTimeout(std::chrono::seconds(120));
  const auto install = base::runProcess(ctx, base::utf8FromPath(exe), {"install", "--allow", *sid});
  ASSERT_FALSE(install.error) << install.output;
  const auto again = base::runProcess(ctx, base::utf8FromPath(exe), {"install", "--allow", *sid});
  EXPECT_FALSE(again.error) << again.output;
  EXPECT_NE(again.output.find("Updated service TelvixHelper"), std::string::npos) << again.output;
  EXPECT_EQ(settledState(), static_cast<DWORD>(SERVICE_RUNNING));
  const auto uninstall = base::runProcess(ctx, base::utf8FromPath(exe), {"uninstall"});
  EXPECT_FALSE(uninstall.error) << uninstall.output;
  // Deleted once the manager lets go of it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (queryService().exists && std::chrono::steady_clock::now() < until) Sleep(200);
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
