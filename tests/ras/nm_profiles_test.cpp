/*
 * Checks how nmcli's terse text becomes connection lists, VPN settings, profile types and the
 * endpoints a tunnel needs. The first three tests feed literal text to the parsing functions, so
 * they run no command. The last one drives NetworkManagerProfiles through a scripted runner, where
 * the connection listing supplies the UUIDs that the per-profile detail commands are then keyed
 * by. Expected lists are compared whole, so the order of endpoints and profiles counts as much as
 * their content.
 */
#include "ras/nm_profiles.h"

#include <gtest/gtest.h>

#include "support/fake_monitor_os.h"

namespace {

using netlock::Endpoint;

TEST(NMConnectionList, ParsesTerseLinesDefensively) {
  const std::string out =
      "Wired connection 1:0b1c-1:802-3-ethernet\n"
      "Office\\: L2TP:1111-2:vpn\r\n"
      "odd:name:2222-3:wireguard\n"
      "short:line\n"
      "\n"
      ":3333-4:vpn\n"
      "Home:4444-5:vpn";
  // UUID and type are taken from the right, so the unescaped colon in "odd:name" stays in the
  // name. The two-field line, the blank line and the line with an empty name are dropped, while
  // the last line counts even without a newline.
  const std::vector<ras::NMConnection> want = {
      {"Wired connection 1", "0b1c-1", "802-3-ethernet"},
      {"Office: L2TP", "1111-2", "vpn"},
      {"odd:name", "2222-3", "wireguard"},
      {"Home", "4444-5", "vpn"},
  };
  EXPECT_EQ(ras::parseNMConnectionList(out), want);
}

TEST(VPNData, SplitsPairsAndUnescapes) {
  // An escaped comma belongs to the value and does not end the pair. "junk" has no "=" and "= v"
  // has no key, so both are skipped and four entries remain.
  const auto d = ras::parseVPNData("gateway = vpn.example.com, user = bob, note = a\\, b, path = c:\\\\x, junk, = v");
  EXPECT_EQ(d.at("gateway"), "vpn.example.com");
  EXPECT_EQ(d.at("user"), "bob");
  EXPECT_EQ(d.at("note"), "a, b");
  EXPECT_EQ(d.at("path"), "c:\\x");
  EXPECT_EQ(d.size(), 4u);
}

TEST(NMProfile, EndpointsAndTypeByPlugin) {
  const std::string udp = "udp", tcp = "tcp", esp = "esp";
  // A type is expected for the l2tp and sstp plugins only, yet the others still yield endpoints.
  // In "openvpn remotes", b's own 443 and tcp beat the profile-wide settings, a keeps its port
  // 1195 but takes udp from "proto-tcp = no", and c falls back to port 1196. An unknown plugin
  // gives its gateway with port 0 and no protocol.
  struct Case {
    const char* name;
    std::string output;
    std::string type;
    std::vector<Endpoint> want;
  } cases[] = {
      {"l2tp",
       "connection.id:Office\nconnection.type:vpn\nvpn.service-type:org.freedesktop.NetworkManager.l2tp\n"
       "vpn.data:gateway = 203.0.113.5, ipsec-enabled = yes, user = bob\nvpn.secrets:<hidden>\n",
       "l2tp",
       {{"203.0.113.5", 500, udp}, {"203.0.113.5", 4500, udp}, {"203.0.113.5", 1701, udp}, {"203.0.113.5", 0, esp}}},
      {"sstp with port",
       "connection.type:vpn\nvpn.service-type:org.freedesktop.NetworkManager.sstp\nvpn.data:gateway = "
       "vpn.example.com\\:8443\n",
       "sstp",
       {{"vpn.example.com", 8443, tcp}}},
      {"pptp",
       "connection.type:vpn\nvpn.service-type:org.freedesktop.NetworkManager.pptp\nvpn.data:gateway = h\n",
       "",
       {{"h", 1723, tcp}}},
      {"openvpn remotes",
       "connection.type:vpn\nvpn.service-type:org.freedesktop.NetworkManager.openvpn\n"
       "vpn.data:remote = a.example.com:1195 b.example.com:443:tcp c.example.com, proto-tcp = no, port = 1196\n",
       "",
       {{"a.example.com", 1195, udp}, {"b.example.com", 443, tcp}, {"c.example.com", 1196, udp}}},
      {"openvpn tcp default port",
       "connection.type:vpn\nvpn.service-type:org.freedesktop.NetworkManager.openvpn\nvpn.data:remote = o, proto-tcp = "
       "yes\n",
       "",
       {{"o", 1194, tcp}}},
      {"strongswan",
       "connection.type:vpn\nvpn.service-type:org.freedesktop.NetworkManager.strongswan\nvpn.data:address = s\n",
       "",
       {{"s", 500, udp}, {"s", 4500, udp}, {"s", 0, esp}}},
      {"unknown plugin",
       "connection.type:vpn\nvpn.service-type:org.example.fancy\nvpn.data:gateway = f.example.com\n",
       "",
       {{"f.example.com", 0, ""}}},
      {"no gateway",
       "connection.type:vpn\nvpn.service-type:org.freedesktop.NetworkManager.l2tp\nvpn.data:user = x\n",
       "l2tp",
       {}},
      {"wireguard",
       "connection.type:wireguard\nwireguard.private-key:<hidden>\n"
       "wireguard.peers:KEY= endpoint=198.51.100.7\\:51820 allowed-ips=0.0.0.0/0; KEY2 "
       "endpoint=[2001\\:db8\\:\\:1]\\:51821\n",
       "",
       {{"198.51.100.7", 51820, udp}, {"2001:db8::1", 51821, udp}}},
      {"ethernet", "connection.type:802-3-ethernet\n", "", {}},
      {"garbage", "\x01\x02::::\\\n:\n", "", {}},
  };
  for (const auto& c : cases) {
    const auto p = ras::parseNMProfile(c.output);
    EXPECT_EQ(ras::nmProfileType(p), c.type) << c.name;
    EXPECT_EQ(ras::nmProfileEndpoints(p), c.want) << c.name;
  }
}

TEST(NetworkManagerProfiles, ListsVPNProfilesAndFindsEndpointsByName) {
  testsupport::FakeRunner fake;
  fake.onOutput("nmcli -t -f NAME,UUID,TYPE connection show",
                "Wired:u0:802-3-ethernet\nOffice:u1:vpn\nHome WG:u2:wireguard\nOther:u3:vpn\n");
  fake.onOutput(
      "nmcli -t connection show uuid u1",
      "connection.type:vpn\nvpn.service-type:org.freedesktop.NetworkManager.sstp\nvpn.data:gateway = s.example\n");
  // u3's details fail: it is still listed, without a type.
  ras::NetworkManagerProfiles nm(fake.runner());
  const auto ctx = base::Context::background();
  const std::vector<ras::RasProfile> want = {{"Office", "sstp"}, {"Home WG", ""}, {"Other", ""}};
  EXPECT_EQ(nm.List(ctx), want);
  // The context passed in has no deadline, so the class must set one itself for each command that
  // List runs.
  for (const auto& call : fake.calls()) EXPECT_TRUE(call.hadDeadline);

  // The lookup ignores case and surrounding blanks. The gateway names no port, so sstp falls back
  // to 443.
  EXPECT_EQ(nm.Endpoints(ctx, "  office "), (std::vector<Endpoint>{{"s.example", 443, "tcp"}}));
  // "Wired" is in the listing, but as ethernet, so it is treated like an unknown name.
  EXPECT_TRUE(nm.Endpoints(ctx, "Wired").empty());
  EXPECT_TRUE(nm.Endpoints(ctx, "nobody").empty());

  testsupport::FakeRunner none;  // no nmcli at all
  ras::NetworkManagerProfiles missing(none.runner());
  EXPECT_TRUE(missing.List(ctx).empty());
  EXPECT_TRUE(missing.Endpoints(ctx, "Office").empty());
}

}  // namespace
