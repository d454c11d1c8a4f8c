// Puts an OpenVPN profile (.ovpn) or a WireGuard configuration (.conf) into
// the Telvix store the way the connection editor does (parsed, validated,
// secrets into the keyring, provisioned through the helper service) and
// brings the tunnel up.
//   demo_import_profile NAME PROFILE.ovpn|PROFILE.conf
// The store, the log and the keyring are the ones the environment names
// (TELVIX_CONNECTIONS_FILE, LOG_FILE, the D-Bus session). Exits 0 once the
// helper reports the tunnel up.
#include <chrono>
#include <iostream>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "connsvc/connsvc.h"
#include "runtime/program.h"
#include "vpnimport/ovpn_import.h"
#include "vpnimport/wg_import.h"

namespace {

// The connection and its secrets a profile file describes; the file's
// extension says which kind it is, as it does for the editor's import.
base::Result<std::pair<vpnconn::Connection, vpnconn::Secrets>> readProfile(const std::string& name,
                                                                           const std::string& path,
                                                                           const std::string& text) {
  vpnconn::Connection conn;
  conn.Name = name;
  conn.Managed = true;
  if (base::endsWith(path, ".conf")) {
    auto parsed = vpnimport::ParseWGConf(text);
    if (!parsed) return base::fail(base::wrap("parse configuration", parsed.error()));
    conn.Type = vpnconn::TypeWireGuard;
    conn.Server = parsed->peer.Host;
    conn.Port = parsed->peer.Port;
    conn.WireGuard = parsed->options;
    return std::pair{conn, parsed->secrets};
  }
  auto parsed = vpnimport::ParseOVPN(text);
  if (!parsed) return base::fail(base::wrap("parse profile", parsed.error()));
  for (const auto& d : parsed->dropped) std::cerr << "left out of the profile: " << d << "\n";
  if (parsed->options.Remotes.empty()) return base::fail("the profile names no server");
  conn.Type = vpnconn::TypeOpenVPN;
  conn.Server = parsed->options.Remotes.front().Host;
  conn.Port = parsed->options.Remotes.front().Port;
  conn.OpenVPN = parsed->options;
  return std::pair{conn, parsed->secrets};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: demo_import_profile NAME PROFILE.ovpn|PROFILE.conf\n";
    return 2;
  }
  const std::string name = argv[1];
  auto text = base::readFile(argv[2]);
  if (!text) {
    std::cerr << "read profile: " << text.error().message() << "\n";
    return 1;
  }
  auto profile = readProfile(name, argv[2], *text);
  if (!profile) {
    std::cerr << profile.error().message() << "\n";
    return 1;
  }
  auto& [conn, secrets] = *profile;

  auto program = runtime::Program::Open({.console = true, .out = &std::cerr});
  if (!program->Store()) {
    std::cerr << "the connection store could not be opened\n";
    return 1;
  }

  const auto ctx = base::Context::background().withTimeout(std::chrono::seconds(90));
  connsvc::ConnectionService service(program->Store(), program->Secrets(), program->Provisioner());
  auto saved = service.Save(ctx, {.Connection = conn, .Secrets = secrets, .Apply = true});
  if (!saved) {
    std::cerr << "save and provision: " << saved.error().message() << "\n";
    return 1;
  }
  std::cout << "stored and provisioned " << saved->Name << " (" << saved->ID << ")\n";
  if (auto up = program->Provisioner()->Connect(ctx, *saved, secrets); !up) {
    std::cerr << "connect: " << up.error().message() << "\n";
    return 1;
  }
  while (!ctx.done()) {
    auto state = program->TunnelHelper()->TunnelStatus(ctx, *saved);
    if (state && *state == vpnconn::TunnelStateUp) {
      std::cout << "tunnel " << saved->Name << " is up\n";
      return 0;
    }
    ctx.waitFor(std::chrono::milliseconds(200));
  }
  std::cerr << "the tunnel did not come up within 90 seconds\n";
  return 1;
}
