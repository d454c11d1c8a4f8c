#include "helperd/wireguard_state.h"

#include <gtest/gtest.h>

namespace helperd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(WireGuardState, UpOnlyWithTheInterfaceUpAndASessionWireGuardStillAccepts) {
  const Clock::time_point now{1'800'000'000s};
  struct Case {
    const char* what;
    bool interfaceUp;
    std::optional<Clock::time_point> handshake;
    bool up;
  } cases[] = {
      {"no handshake yet (connecting)", true, std::nullopt, false},
      {"fresh handshake", true, now - 5s, true},
      {"179 s old", true, now - 179s, true},
      {"exactly the session lifetime", true, now - 180s, true},
      {"181 s old: keys refused", true, now - 181s, false},
      {"interface down, fresh handshake", false, now - 5s, false},
      {"interface down, no handshake", false, std::nullopt, false},
      {"handshake ahead of a clock set back", true, now + 30s, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wireGuardTunnelUp(c.interfaceUp, c.handshake, now), c.up) << c.what;
  }
}

TEST(WireGuardState, LatestHandshakeIsTheNewestOfAnyPeer) {
  const std::string k1 = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  const std::string k2 = "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=";
  struct Case {
    const char* what;
    std::string output;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"one peer", k1 + "\t1800000000\n", 1800000000},
      {"never shook hands", k1 + "\t0\n", std::nullopt},
      {"no peer", "", std::nullopt},
      {"the newest of two", k1 + "\t1700000000\n" + k2 + "\t1800000123\n", 1800000123},
      {"a warning line beside it", "Warning: something\n" + k1 + "\t1800000000\n", 1800000000},
      {"an error instead", "Unable to access interface: No such device\n", std::nullopt},
      {"not a number", k1 + "\t18e8\n", std::nullopt},
      {"negative", k1 + "\t-5\n", std::nullopt},
      {"no final line feed, CRLF before it", k2 + "\t5\r\n" + k1 + "\t1800000000", 1800000000},
  };
  for (const auto& c : cases) {
    const auto got = latestWireGuardHandshake(c.output);
    if (!c.seconds) {
      EXPECT_FALSE(got.has_value()) << c.what;
    } else {
      ASSERT_TRUE(got.has_value()) << c.what;
      EXPECT_EQ(got->time_since_epoch(), std::chrono::seconds(*c.seconds)) << c.what;
    }
  }
}

}  // namespace
}  // namespace helperd
