#include "helperd/wireguard_state.h"

#include <gtest/gtest.h>

namespace helperd {
namespace {

using namespace std::chrono_literals;

const std::string kIface =
    "cGVlcnByaXZhdGVrZXlwZWVycHJpdmF0ZWtleXBlZXI=\tpubpubpubpubpubpubpubpubpubpubpubpubpubpubp=\t51820\toff\n";
const std::string k1 = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::string k2 = "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=";

TEST(WireGuardDump, PeersWithTheirHandshakesAndCounters) {
  const std::string out = kIface + k1 +
                          "\t(none)\t192.0.2.1:51820\t10.98.0.0/24,2001:db8::/64\t1800000000\t188\t244\t25\n" + k2 +
                          "\tpsk\t(none)\t(none)\t0\t0\t148\toff\r\n" + "Warning: a line of another shape\n";
  const auto peers = parseWireGuardDump(out);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].publicKey, k1);
  EXPECT_EQ(peers[0].endpoint, "192.0.2.1:51820");
  EXPECT_EQ(peers[0].allowedIPs, (std::vector<std::string>{"10.98.0.0/24", "2001:db8::/64"}));
  ASSERT_TRUE(peers[0].latestHandshake);
  EXPECT_EQ(peers[0].latestHandshake->time_since_epoch(), 1800000000s);
  EXPECT_EQ(peers[0].rxBytes, 188u);
  EXPECT_EQ(peers[0].txBytes, 244u);
  EXPECT_EQ(peers[1].endpoint, "");
  EXPECT_TRUE(peers[1].allowedIPs.empty());
  EXPECT_FALSE(peers[1].latestHandshake) << "0 is no handshake yet";

  const auto totals = wireGuardTotals(peers);
  EXPECT_TRUE(totals.handshaken);
  EXPECT_EQ(totals.rxBytes, 188u);
  EXPECT_FALSE(wireGuardTotals({peers[1]}).handshaken);
}

TEST(WireGuardDump, MalformedLinesAreSkipped) {
  for (const std::string& bad :
       {std::string("Unable to access interface: No such device\n"), k1 + "\t(none)\t(none)\t(none)\t18e8\t1\t1\toff\n",
        k1 + "\t(none)\t(none)\t(none)\t-5\t1\t1\toff\n", k1 + "\t(none)\t(none)\t(none)\t5\tx\t1\toff\n",
        k1 + "\t(none)\t(none)\t(none)\t5\t1\t1\n"}) {
    EXPECT_TRUE(parseWireGuardDump(bad).empty()) << bad;
  }
}

TEST(WireGuardDump, PeerEndpointFromTheConfiguration) {
  const auto p =
      wireGuardPeerEndpoint("[Interface]\nPrivateKey = priv\nEndpoint = ignored:1\n\n[Peer]\n PublicKey = " + k1 +
                            " \nEndpoint = vpn.example.com:51820\r\nAllowedIPs = 0.0.0.0/0\n");
  EXPECT_EQ(p.publicKey, k1);
  EXPECT_EQ(p.endpoint, "vpn.example.com:51820");
  EXPECT_EQ(wireGuardPeerEndpoint("[Interface]\nPrivateKey = x\n").endpoint, "");
}

}  // namespace
}  // namespace helperd
