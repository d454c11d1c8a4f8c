#include "helperd/tunnels_config.h"

#include <algorithm>
#include <sstream>

#include "base/netaddr.h"
#include "vpnrules/kinds.h"
#include "vpnrules/ovpn_directives.h"
#include "vpnrules/ovpn_inline.h"
#include "vpnrules/tunnel_name.h"
#include "vpnrules/wireguard.h"

namespace helperd {

namespace {

const std::string* secret(const ipc::TunnelSpec& spec, std::string_view kind) {
  auto it = spec.Secrets.find(kind);
  if (it == spec.Secrets.end() || it->second.empty()) return nullptr;
  return &it->second;
}

// A path written into a configuration line: OpenVPN splits lines at blanks
// and treats quotes, backslashes, "#" and ";" specially, so a folder holding
// any of them could change what the line says. Windows paths come with
// forward slashes for the same reason.
bool absolutePath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return true;
  return p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' && p[2] == '/';
}

bool plainPath(std::string_view p) {
  if (!absolutePath(p) || !vpnrules::fitsOnOneLine(p)) return false;
  return p.find_first_of(" \t\"'\\#;") == std::string_view::npos;
}

void appendBlock(std::string& out, std::string_view tag, std::string_view text) {
  out += '<';
  out += tag;
  out += ">\n";
  out += text;
  if (!text.empty() && text.back() != '\n') out += '\n';
  out += "</";
  out += tag;
  out += ">\n";
}

// Extra directives the writer always sets itself, or whose value it reads
// instead of copying.
bool writtenByService(std::string_view name) {
  return name == "client" || name == "nobind" || name == "dev" || name == "verb" || name == vpnrules::KeyDirection;
}

// A host or address written as one entry of a WireGuard setting (an
// endpoint, a DNS server): nothing that ends the entry, the line or the
// host (a zone of an IPv6 address is free text until here), and no quotes,
// which the file's readers take as part of the name.
bool plainWireGuardEntry(std::string_view v) {
  return !v.empty() && vpnrules::fitsOnOneLine(v) && v.find_first_of(" \t,=#[]\"'\\") == std::string_view::npos;
}

// The prefix with its host bits cleared, the form `ip route` takes.
base::IPPrefix networkOf(base::IPPrefix p) {
  p.addr.zone.clear();
  const int len = p.addr.bitLen();
  for (int bit = p.bits; bit < len; ++bit) p.addr.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  return p;
}

}  // namespace

base::Result<std::vector<TunnelFile>> OpenVPNFiles(const ipc::TunnelSpec& spec, std::string_view folder,
                                                   OpenVPNDevice device, const OpenVPNManagementSetting& management) {
  if (spec.Type != vpnrules::TypeOpenVPN || !spec.OpenVPN) return base::fail("not an OpenVPN tunnel");
  if (!plainPath(folder)) return base::fail("tunnel folder cannot be named in an OpenVPN configuration");
  const ipc::OpenVPNSpec& o = *spec.OpenVPN;
  if (o.Proto != "udp" && o.Proto != "tcp") return base::fail("invalid OpenVPN transport settings");
  if (o.Remotes.empty()) return base::fail("invalid OpenVPN transport settings");

  std::string devType = "tun";
  std::string verb = "3";
  // The side of a tls-auth key: the profile's, else the client side that
  // providers' servers expect.
  std::string keyDirection = "1";
  for (const auto& d : o.Extra) {
    // The allow list is checked again here: this is the line that reaches
    // the file, whoever built the spec.
    if (!vpnrules::isAllowedOVPNExtraDirective(d.Name) || !vpnrules::fitsOnOneLine(d.Value)) {
      return base::fail("unsupported OpenVPN directive");
    }
    if (auto v = vpnrules::checkExtraDirectiveValue(d.Name, d.Value); !v) return base::fail(v.error());
    if (d.Name == "dev") {
      // The service names the device itself (status and the lock look for
      // it by name); the profile only chooses its kind.
      if (d.Value.starts_with("tun")) {
        devType = "tun";
      } else if (d.Value.starts_with("tap")) {
        devType = "tap";
      } else {
        return base::fail("unsupported OpenVPN device");
      }
    } else if (d.Name == vpnrules::KeyDirection) {
      if (!vpnrules::validKeyDirection(d.Value)) return base::fail("unsupported OpenVPN directive");
      keyDirection = d.Value;
    } else if (d.Name == "verb") {
      if (d.Value.empty() || d.Value.size() > 2 ||
          !std::all_of(d.Value.begin(), d.Value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return base::fail("unsupported OpenVPN directive");
      }
      verb = d.Value;
    }
  }

  std::string conf = "# Written by telvix-helper for tunnel " + spec.Name + "; replaced on every change.\n";
  conf += "client\n";
  if (device == OpenVPNDevice::NamedAfterTunnel) {
    conf += "dev " + vpnrules::tunnelInterface(spec.Name) + "\n";
    conf += "dev-type " + devType + "\n";
  } else {
    conf += "dev " + devType + "\n";
  }
  conf += "proto " + std::string(o.Proto == "tcp" ? "tcp-client" : "udp") + "\n";
  for (const auto& r : o.Remotes) {
    const std::string_view proto = r.Proto;
    if (!vpnrules::fitsOnOneLine(r.Host) || r.Host.find_first_of(" \t\"'\\#;") != std::string::npos || r.Port == 0 ||
        (proto != "udp" && proto != "tcp")) {
      return base::fail("invalid OpenVPN remote endpoint");
    }
    conf += "remote " + r.Host + " " + std::to_string(r.Port) + " " + std::string(proto) + "\n";
  }
  conf += "nobind\n";
  // Built-in helpers only: no up/down/learn-address or any other script.
  conf += "script-security 1\n";
  conf += "verb " + verb + "\n";
  std::vector<TunnelFile> managementFiles;
  if (device == OpenVPNDevice::NamedAfterTunnel) {
    conf += "management " + std::string(folder) + "/" + std::string(OpenVPNManagementSocket) + " unix\n";
  } else if (management.port != 0) {
    const std::string& pw = management.password;
    if (pw.empty() || !std::all_of(pw.begin(), pw.end(), [](char c) {
          return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        })) {
      return base::fail("invalid OpenVPN management password");
    }
    conf += "management 127.0.0.1 " + std::to_string(management.port) + " " + std::string(folder) + "/" +
            std::string(OpenVPNManagementPasswordFile) + "\n";
    managementFiles.push_back({std::string(OpenVPNManagementPasswordFile), pw + "\n"});
  }
  if (!o.Ciphers.empty()) {
    std::string list;
    for (const auto& c : o.Ciphers) {
      if (c.empty() || !std::all_of(c.begin(), c.end(), [](char ch) {
            return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
          })) {
        return base::fail("invalid OpenVPN cipher");
      }
      if (!list.empty()) list += ':';
      list += c;
    }
    conf += "data-ciphers " + list + "\n";
  }
  for (const auto& d : o.Extra) {
    if (writtenByService(d.Name)) continue;
    conf += d.Name;
    if (!d.Value.empty()) conf += " " + d.Value;
    conf += "\n";
  }

  // Secrets go in from here on: room for all of them first, so that no
  // growing of the text leaves a copy behind in freed memory.
  std::size_t secretBytes = 0;
  for (const auto& entry : spec.Secrets) secretBytes += entry.second.size() + 32;
  base::reserveWiped(conf, conf.size() + secretBytes + 512);

  std::vector<TunnelFile> files;
  if (o.NeedsUserPass) {
    const std::string* password = secret(spec, vpnrules::SecretPassword);
    if (spec.Username.empty() || !password) return base::fail("OpenVPN username and password are required");
    // One line each: a line break would move the password or add a line.
    if (!vpnrules::fitsOnOneLine(spec.Username) || !vpnrules::fitsOnOneLine(*password)) {
      return base::fail("OpenVPN username and password must each be a single line");
    }
    conf += "auth-user-pass " + std::string(folder) + "/" + std::string(OpenVPNAuthFile) + "\n";
    std::string auth;
    base::reserveWiped(auth, spec.Username.size() + password->size() + 2);
    auth += spec.Username;
    auth += '\n';
    auth += *password;
    auth += '\n';
    files.push_back({std::string(OpenVPNAuthFile), std::move(auth)});
  }

  struct Inline {
    std::string_view kind;
    std::string_view tag;
  };
  const Inline blocks[] = {{vpnrules::SecretOVPNCACert, "ca"},
                           {vpnrules::SecretOVPNClientCert, "cert"},
                           {vpnrules::SecretOVPNClientKey, "key"}};
  for (const auto& b : blocks) {
    const std::string* text = secret(spec, b.kind);
    if (!text) continue;
    if (auto ok = vpnrules::CheckOVPNInlineSecret(b.kind, *text); !ok) {
      return base::fail(base::wrap(std::string(b.kind), ok.error()));
    }
    appendBlock(conf, b.tag, *text);
  }
  if (o.TLSMode == "auth" || o.TLSMode == "crypt") {
    const std::string* key = secret(spec, vpnrules::SecretTLSKey);
    if (!key) return base::fail("OpenVPN TLS key is required");
    if (auto ok = vpnrules::CheckOVPNInlineSecret(vpnrules::SecretTLSKey, *key); !ok) {
      return base::fail(base::wrap(std::string(vpnrules::SecretTLSKey), ok.error()));
    }
    if (o.TLSMode == "auth") {
      conf += "key-direction " + keyDirection + "\n";
      appendBlock(conf, "tls-auth", *key);
    } else {
      appendBlock(conf, "tls-crypt", *key);
    }
  } else if (!o.TLSMode.empty() && o.TLSMode != "none") {
    return base::fail("invalid OpenVPN transport settings");
  }
  files.insert(files.end(), managementFiles.begin(), managementFiles.end());
  files.insert(files.begin(), TunnelFile{std::string(OpenVPNConfigFile), std::move(conf)});
  return files;
}

base::Result<WireGuardPlan> WireGuardFiles(const ipc::TunnelSpec& spec) {
  if (spec.Type != vpnrules::TypeWireGuard || !spec.WireGuard) return base::fail("not a WireGuard tunnel");
  const ipc::WireGuardSpec& w = *spec.WireGuard;
  const std::string* priv = secret(spec, vpnrules::SecretWGPrivate);
  if (!priv || !vpnrules::isBase64Key32(*priv) || !vpnrules::isBase64Key32(w.PeerPublicKey)) {
    return base::fail("WireGuard keys must be base64-encoded 32-byte values");
  }
  const std::string* psk = secret(spec, vpnrules::SecretWGPSK);
  if (psk && !vpnrules::isBase64Key32(*psk)) return base::fail("WireGuard pre-shared key is invalid");
  if (w.Endpoint.Port == 0 || std::string_view(w.Endpoint.Proto) != "udp" || !plainWireGuardEntry(w.Endpoint.Host)) {
    return base::fail("invalid WireGuard endpoint");
  }
  for (const auto& d : w.DNS) {
    if (!plainWireGuardEntry(d)) return base::fail("invalid WireGuard DNS entry");
  }
  if (!vpnrules::validKeepalive(w.Keepalive) || !vpnrules::validMTU(w.MTU)) {
    return base::fail("invalid WireGuard keepalive or MTU");
  }
  if (w.Addresses.empty() || w.AllowedIPs.empty()) {
    return base::fail("WireGuard addresses and allowed IPs must be valid CIDR lists");
  }

  WireGuardPlan plan;
  for (const auto& a : w.Addresses) {
    if (!base::parseIPPrefix(a)) return base::fail("WireGuard addresses and allowed IPs must be valid CIDR lists");
    plan.Addresses.push_back(a);
  }
  std::string allowed;
  for (const auto& a : w.AllowedIPs) {
    auto p = base::parseIPPrefix(a);
    if (!p) return base::fail("WireGuard addresses and allowed IPs must be valid CIDR lists");
    const std::string route = networkOf(*p).str();
    if (std::find(plan.Routes.begin(), plan.Routes.end(), route) == plan.Routes.end()) plan.Routes.push_back(route);
    if (!allowed.empty()) allowed += ", ";
    allowed += p->str();
  }
  plan.MTU = w.MTU == 0 ? DefaultWireGuardMTU : w.MTU;
  plan.DNS = w.DNS;

  const bool v6Host = w.Endpoint.Host.find(':') != std::string::npos;
  // Room for the whole text first: growing it would leave the keys behind
  // in freed memory.
  std::string conf;
  base::reserveWiped(conf, 512 + priv->size() + (psk ? psk->size() : 0) + w.PeerPublicKey.size() +
                               w.Endpoint.Host.size() + allowed.size());
  conf += "[Interface]\nPrivateKey = ";
  conf += *priv;
  conf += "\n\n[Peer]\nPublicKey = " + w.PeerPublicKey + "\n";
  if (psk) {
    conf += "PresharedKey = ";
    conf += *psk;
    conf += '\n';
  }
  conf += "Endpoint = " + (v6Host ? "[" + w.Endpoint.Host + "]" : w.Endpoint.Host) + ":" +
          std::to_string(w.Endpoint.Port) + "\n";
  conf += "AllowedIPs = " + allowed + "\n";
  if (w.Keepalive > 0) conf += "PersistentKeepalive = " + std::to_string(w.Keepalive) + "\n";
  plan.Files.push_back({std::string(WireGuardConfigFile), std::move(conf)});
  return plan;
}

base::Result<std::string> WireGuardServiceConfig(const ipc::TunnelSpec& spec) {
  auto plan = WireGuardFiles(spec);
  if (!plan) return base::fail(plan.error());
  std::string iface;
  for (const auto& a : plan->Addresses) {
    if (!iface.empty()) iface += ", ";
    iface += a;
  }
  std::string out = "Address = " + iface + "\n";
  if (!spec.WireGuard->DNS.empty()) {
    std::string dns;
    for (const auto& d : spec.WireGuard->DNS) {
      if (!dns.empty()) dns += ", ";
      dns += d;
    }
    out += "DNS = " + dns + "\n";
  }
  if (spec.WireGuard->MTU != 0) out += "MTU = " + std::to_string(spec.WireGuard->MTU) + "\n";
  std::string conf;
  base::reserveWiped(conf, plan->Files.front().Content.size() + out.size());
  conf += plan->Files.front().Content;
  const std::string_view head = "[Interface]\n";
  // The key line stays first; the interface settings follow it.
  const std::size_t keyEnd = conf.find('\n', head.size());
  conf.insert(keyEnd + 1, out);
  return conf;
}

std::string EndpointsText(const ipc::TunnelSpec& spec) {
  std::string out;
  auto add = [&](const netlock::Endpoint& e) {
    out += e.Host + " " + std::to_string(e.Port) + " " + std::string(std::string_view(e.Proto)) + "\n";
  };
  if (spec.OpenVPN) {
    for (const auto& r : spec.OpenVPN->Remotes) add(r);
  }
  if (spec.WireGuard) add(spec.WireGuard->Endpoint);
  return out;
}

std::vector<netlock::Endpoint> ParseEndpointsText(std::string_view text) {
  std::vector<netlock::Endpoint> out;
  std::istringstream in{std::string(text)};
  std::string host, proto;
  unsigned port = 0;
  while (in >> host >> port >> proto) {
    if (port > 65535) break;
    out.push_back({host, static_cast<std::uint16_t>(port), netlock::Proto(proto)});
  }
  return out;
}

}  // namespace helperd
