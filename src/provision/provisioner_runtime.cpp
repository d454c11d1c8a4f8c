/*
 * Finds installed VPN programs and OpenVPN GUI profiles on disk, and drives the GUI through its
 * command line. The two runtime checks only look for files: they start nothing and read no
 * version. Their paths come from environment variables read on each call, so a program installed
 * into a searched folder while the application runs is found at the next check. File lookups use
 * the error_code overloads and treat an unreadable path as absent instead of throwing.
 */
#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "base/known_folders.h"
#include "base/text.h"
#include "provision/provisioner_internal.h"

namespace provision {

namespace {

// Adds a separator only where one is missing: on Windows, "C:\Programs\" and "OpenVPN" give
// "C:\Programs\OpenVPN". An empty base gets none, so the result then starts with the first part.
std::string joinParts(std::string base, std::initializer_list<std::string> parts) {
  const std::string sep = base::pathSeparator();
  for (const auto& p : parts) {
    if (!base.empty() && !base.ends_with(sep) && !base.ends_with("/")) base += sep;
    base += p;
  }
  return base;
}

bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(base::pathFromUTF8(path), ec);
}

bool existsAt(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(base::pathFromUTF8(path), ec);
}

// Links are followed, so a link to an executable counts. Any one of the three execute bits is
// enough; whether the current user may run the file is not tested.
bool isExecutableFile(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return false;
  const auto perms = std::filesystem::status(p, ec).permissions();
  if (ec) return false;
  using std::filesystem::perms;
  return (perms & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

}  // namespace

std::string windowsRuntimeFile(const std::string& folder, std::initializer_list<std::string> parts) {
  const std::string programFiles = base::getEnv("ProgramFiles");
  // Without this the joined path would be relative, such as OpenVPN\bin\openvpn.exe, and depend on
  // the working folder.
  if (programFiles.empty()) return "";
  const std::string path = joinParts(joinParts(programFiles, {folder}), parts);
  return isRegularFile(path) ? path : "";
}

base::Result<void> windowsTunnelRuntime(const vpnconn::Type& type) {
  if (type == vpnconn::TypeOpenVPN) {
    if (windowsRuntimeFile("OpenVPN", {"bin", "openvpn.exe"}).empty()) {
      return base::fail(vpnconn::NewRuntimeError(std::string("OpenVPN 2.6 (") + OpenVPNDownloadURL + ")"));
    }
  } else if (type == vpnconn::TypeWireGuard) {
    if (windowsRuntimeFile("WireGuard", {"wireguard.exe"}).empty()) {
      return base::fail(vpnconn::NewRuntimeError(std::string("WireGuard for Windows (") + WireGuardInstallURL + ")"));
    }
  }
  // Types other than these two need no runtime here and pass.
  return base::ok();
}

std::string findProgram(const std::string& program, const std::string& pathList,
                        std::initializer_list<std::string> fallback) {
  std::vector<std::string> dirs;
  // PATH entries come first, so they win over the fallback folders, which help when PATH lacks the
  // sbin folders.
  if (!pathList.empty()) dirs = base::split(pathList, ":");
  dirs.insert(dirs.end(), fallback.begin(), fallback.end());
  for (const auto& dir : dirs) {
    // An empty or relative PATH entry would make the answer depend on the
    // working folder; only absolute folders count.
    if (dir.empty() || dir.front() != '/') continue;
    // With PATH "bin:/opt/bin" the relative "bin" is skipped and "/opt/bin/openvpn" is the first
    // file tried.
    const std::filesystem::path candidate = std::filesystem::path(dir) / program;
    if (isExecutableFile(candidate)) return candidate.string();
  }
  return "";
}

base::Result<void> linuxTunnelRuntime(const vpnconn::Type& type) {
  const std::string path = base::getEnv("PATH");
  if (type == vpnconn::TypeOpenVPN) {
    if (findProgram("openvpn", path, {"/usr/sbin", "/usr/bin", "/sbin"}).empty()) {
      return base::fail(vpnconn::NewRuntimeError("OpenVPN 2.6 (install the openvpn package)"));
    }
  } else if (type == vpnconn::TypeWireGuard) {
    if (findProgram("wg-quick", path, {"/usr/bin", "/usr/sbin", "/bin"}).empty()) {
      return base::fail(vpnconn::NewRuntimeError("WireGuard tools (install the wireguard-tools package)"));
    }
  }
  return base::ok();
}

bool openVPNGUIConfig(const std::string& name) {
  const std::string file = name + ".ovpn";
  if (const std::string home = userHomeDir(); !home.empty()) {
    if (existsAt(joinParts(home, {"OpenVPN", "config", file}))) return true;
  }
  if (const std::string programFiles = base::getEnv("ProgramFiles"); !programFiles.empty()) {
    if (existsAt(joinParts(programFiles, {"OpenVPN", "config", file}))) return true;
  }
  return false;
}

// A full path keeps the PATH search out of it. Trailing separators are dropped first: a root of
// "D:\Win\" and "rasdial.exe" give "D:\Win\System32\rasdial.exe".
std::string systemTool(const std::string& program) {
  std::string root = base::getEnv("SystemRoot");
  if (root.empty()) root = "C:\\Windows";
  while (root.size() > 1 && (root.ends_with('\\') || root.ends_with('/'))) root.pop_back();
  return root + "\\System32\\" + program;
}

namespace {

// The OpenVPN GUI driven through its command line.
class OpenVPNGuiCommand final : public OpenVPNGui {
 public:
  explicit OpenVPNGuiCommand(CommandRunner runner) : runner_(std::move(runner)) {}

  bool HasProfile(const std::string& name) override { return openVPNGUIConfig(name); }

  base::Result<void> Run(const base::Context& ctx, const std::string& action, const vpnconn::Connection& c) override {
    // The tunnel name is passed as the profile name, not c.Name; a connection that yields none
    // fails before anything runs.
    auto name = c.TunnelName();
    if (!name) return base::fail(name.error());
    const std::string gui = windowsRuntimeFile("OpenVPN", {"bin", "openvpn-gui.exe"});
    if (gui.empty()) return base::fail(vpnconn::NewRuntimeError("OpenVPN GUI (part of OpenVPN 2.6)"));
    const base::RunOutput out = runner_(ctx, gui, {"--command", action, *name}, {});
    if (out.error) {
      return base::fail(base::Error::wrapping(
          "OpenVPN GUI " + action + ": " + out.error->message() + " (" + base::trimmed(out.output) + ")", *out.error));
    }
    return base::ok();
  }

 private:
  CommandRunner runner_;
};

}  // namespace

std::shared_ptr<OpenVPNGui> NewOpenVPNGui(CommandRunner runner) {
  return std::make_shared<OpenVPNGuiCommand>(std::move(runner));
}

}  // namespace provision
