#pragma once

// Building blocks of the platform provisioner, shared between its parts and
// their tests.

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "certstore/certstore.h"
#include "provision/provisioner.h"
#include "ras/ras_phonebook.h"

namespace provision {

// Refuses to change an imported connection or an invalid definition.
base::Result<void> validateForApply(const vpnconn::Connection& c);

// Refuses to overwrite or delete an OS object of the connection's name that
// this definition never created (ProvisionedAt still zero).
base::Result<void> guardExisting(bool exists, const vpnconn::Connection& c);

// Whether the VPN software for a type is installed: no error, or an error
// carrying RuntimeError.
using RuntimeCheck = std::function<base::Result<void>(const vpnconn::Type&)>;

// Addresses shown in the missing-runtime texts.
inline constexpr const char* OpenVPNDownloadURL = "https://openvpn.net/community-downloads/";
inline constexpr const char* WireGuardInstallURL = "https://www.wireguard.com/install/";

// Windows: OpenVPN in "%ProgramFiles%\OpenVPN\bin", WireGuard in
// "%ProgramFiles%\WireGuard".
base::Result<void> windowsTunnelRuntime(const vpnconn::Type& type);
// The regular file ProgramFiles\folder\parts..., or empty when there is none.
std::string windowsRuntimeFile(const std::string& folder, std::initializer_list<std::string> parts);

// Linux: the openvpn and wg-quick programs, searched in PATH and the usual
// system folders.
base::Result<void> linuxTunnelRuntime(const vpnconn::Type& type);
// The first executable regular file named `program` in `pathList` (entries
// separated by ':') or in the fallback folders; empty when there is none.
std::string findProgram(const std::string& program, const std::string& pathList,
                        std::initializer_list<std::string> fallback);

// True when the OpenVPN GUI has a profile of this name: in the user's
// "OpenVPN\config" folder, or in the one under ProgramFiles.
bool openVPNGUIConfig(const std::string& name);

// The user's home folder (USERPROFILE on Windows, HOME elsewhere).
std::string userHomeDir();

// SystemRoot (or C:\Windows) \System32\program.
std::string systemTool(const std::string& program);

// Tunnels (OpenVPN, WireGuard) owned by the privileged helper.
class TunnelProvisioner {
 public:
  TunnelProvisioner(std::shared_ptr<vpnconn::TunnelHelper> helper, logging::Logger logger, RuntimeCheck runtime);

  base::Result<void> Apply(const base::Context& ctx, const vpnconn::Connection& c, const vpnconn::Secrets& s) const;
  base::Result<void> Remove(const base::Context& ctx, const vpnconn::Connection& c) const;
  base::Result<vpnconn::Inspection> Inspect(const base::Context& ctx, const vpnconn::Connection& c) const;
  base::Result<void> Connect(const base::Context& ctx, const vpnconn::Connection& c, const vpnconn::Secrets& s) const;
  base::Result<void> Disconnect(const base::Context& ctx, const vpnconn::Connection& c) const;

 private:
  base::Result<bool> exists(const base::Context& ctx, const vpnconn::Connection& c) const;

  std::shared_ptr<vpnconn::TunnelHelper> helper_;
  logging::Logger logger_;
  RuntimeCheck runtime_;
};

// The OS's own VPN entries (L2TP, SSTP and connections of no type): RAS
// phonebook entries on Windows, NetworkManager profiles on Linux.
class SystemEntries {
 public:
  virtual ~SystemEntries() = default;
  virtual base::Result<void> Apply(const base::Context& ctx, const vpnconn::Connection& c,
                                   const vpnconn::Secrets& s) = 0;
  virtual base::Result<void> Remove(const base::Context& ctx, const vpnconn::Connection& c) = 0;
  virtual base::Result<vpnconn::Inspection> Inspect(const base::Context& ctx, const vpnconn::Connection& c) = 0;
  // A missing entry fails with ErrNotProvisioned.
  virtual base::Result<void> Connect(const base::Context& ctx, const vpnconn::Connection& c,
                                     const vpnconn::Secrets& s) = 0;
  virtual base::Result<void> Disconnect(const base::Context& ctx, const vpnconn::Connection& c) = 0;
};

// RAS phonebook entries; hang-up through rasdial.exe.
std::shared_ptr<SystemEntries> NewRasEntries(std::shared_ptr<ras::RasPhonebook> phonebook, CommandRunner runner,
                                             logging::Logger logger);

// NetworkManager profiles through nmcli; NetworkManager owns their
// definitions, so Apply and Remove answer ErrManagedByOS.
std::shared_ptr<SystemEntries> NewNetworkManagerEntries(CommandRunner runner);

// Profiles imported into the OpenVPN GUI, which connects and disconnects
// them itself.
class OpenVPNGui {
 public:
  virtual ~OpenVPNGui() = default;
  virtual bool HasProfile(const std::string& name) = 0;
  // Runs "openvpn-gui.exe --command ACTION NAME".
  virtual base::Result<void> Run(const base::Context& ctx, const std::string& action, const vpnconn::Connection& c) = 0;
};

std::shared_ptr<OpenVPNGui> NewOpenVPNGui(CommandRunner runner);

struct PlatformParts {
  std::shared_ptr<SystemEntries> entries;
  TunnelProvisioner tunnels;
  std::shared_ptr<OpenVPNGui> gui;  // absent where there is no OpenVPN GUI
  // The user's certificate stores; absent, certificate operations are
  // refused as unsupported.
  std::shared_ptr<certstore::Stores> certs;
  // Imports machine certificates; absent, they need the helper.
  std::shared_ptr<vpnconn::TunnelHelper> helper;
};

// The provisioner that dispatches each connection to its part by type.
std::shared_ptr<Provisioner> NewDispatchProvisioner(PlatformParts parts);

// ProvisionerOptions with the defaults filled in.
ProvisionerOptions withDefaults(ProvisionerOptions opts);

}  // namespace provision
