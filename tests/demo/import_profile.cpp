// Puts an OpenVPN profile into the Telvix store the way the connection
// editor does (parsed, validated, secrets into the keyring, provisioned
// through the helper service) and brings the tunnel up.
//   demo_import_profile NAME PROFILE.ovpn
// The store, the log and the keyring are the ones the environment names
// (TELVIX_CONNECTIONS_FILE, LOG_FILE, the D-Bus session). Exits 0 once the
// helper reports the tunnel up.
#include <chrono>
#include <iostream>
#include <thread>

#include "base/fs.h"
#include "connsvc/connsvc.h"
#include "runtime/program.h"
#include "vpnimport/ovpn_import.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: demo_import_profile NAME PROFILE.ovpn\n";
    return 2;
  }
  const std::string name = argv[1];
  auto text = base::readFile(argv[2]);
  if (!text) {
    std::cerr << "read profile: " << text.error().message() << "\n";
    return 1;
  }
  auto parsed = vpnimport::ParseOVPN(*text);
  if (!parsed) {
    std::cerr << "parse profile: " << parsed.error().message() << "\n";
    return 1;
  }
  for (const auto& d : parsed->dropped) std::cerr << "left out of the profile: " << d << "\n";
  if (parsed->options.Remotes.empty()) {
    std::cerr << "the profile names no server\n";
    return 1;
  }

  auto program = runtime::Program::Open({.console = true, .out = &std::cerr});
  if (!program->Store()) {
    std::cerr << "the connection store could not be opened\n";
    return 1;
  }
  vpnconn::Connection conn;
  conn.Name = name;
  conn.Type = vpnconn::TypeOpenVPN;
  conn.Managed = true;
  conn.Server = parsed->options.Remotes.front().Host;
  conn.Port = parsed->options.Remotes.front().Port;
  conn.OpenVPN = parsed->options;

  const auto ctx = base::Context::background().withTimeout(std::chrono::seconds(90));
  connsvc::ConnectionService service(program->Store(), program->Secrets(), program->Provisioner());
  auto saved = service.Save(ctx, {.Connection = conn, .Secrets = parsed->secrets, .Apply = true});
  if (!saved) {
    std::cerr << "save and provision: " << saved.error().message() << "\n";
    return 1;
  }
  std::cout << "stored and provisioned " << saved->Name << " (" << saved->ID << ")\n";
  if (auto up = program->Provisioner()->Connect(ctx, *saved, parsed->secrets); !up) {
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
