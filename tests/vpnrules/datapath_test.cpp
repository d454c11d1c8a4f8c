#include "vpnrules/datapath.h"

#include <gtest/gtest.h>

namespace vpnrules {
namespace {

using namespace std::chrono_literals;

const base::SteadyTime t0{1000s};

TEST(DataPath, AnIdleTunnelIsProbedAndItsAnswerKeepsItAlive) {
  DataPath dp;
  auto s = dp.observe(t0, 100);
  EXPECT_TRUE(s.alive);
  EXPECT_TRUE(s.probe) << "the first look sends a probe";
  // The peer's keep-alive comes 10 s after the probe; the checks between
  // see nothing and send nothing more.
  for (auto at : {5s, 10s}) {
    s = dp.observe(t0 + at, 100);
    EXPECT_TRUE(s.alive);
    EXPECT_FALSE(s.probe);
  }
  s = dp.observe(t0 + 11s, 132);
  EXPECT_TRUE(s.alive);
  EXPECT_TRUE(s.probe) << "answered: the next probe goes out at once";
  EXPECT_TRUE(dp.answerSeen());
}

TEST(DataPath, AnUnansweredProbeCondemnsAndTheNextAnswerRevives) {
  DataPath dp;
  dp.observe(t0, 7);
  EXPECT_TRUE(dp.observe(t0 + 11s, 7).alive);
  auto s = dp.observe(t0 + 12s, 7);
  EXPECT_FALSE(s.alive);
  EXPECT_EQ(s.silentFor, 12s);
  EXPECT_TRUE(s.probe) << "a silent tunnel keeps being asked";
  s = dp.observe(t0 + 17s, 7);
  EXPECT_FALSE(s.alive);
  EXPECT_TRUE(s.probe) << "and at every look after that";
  // A device made anew counts from zero: any change is an answer.
  s = dp.observe(t0 + 20s, 0);
  EXPECT_TRUE(s.alive);
}

// A server that goes silent at any moment, with checks every 1 or 5 s and
// traffic (answered at once) until then: the first check that condemns the
// tunnel comes within one interval plus the answer time, rounded up to a
// check.
TEST(DataPath, ASilentServerIsCondemnedWithinTwentySecondsAtFiveSecondChecks) {
  struct Case {
    base::Duration interval;
    base::Duration bound;
  } cases[] = {{1s, 13s}, {5s, 20s}};
  for (const auto& c : cases) {
    for (base::Duration drop = 0ms; drop < 2 * c.interval; drop += 250ms) {
      DataPath dp;
      std::uint64_t rx = 0;
      std::optional<base::SteadyTime> condemned;
      const base::SteadyTime dropAt = t0 + 30s + drop;
      for (base::SteadyTime now = t0; now < t0 + 120s; now += c.interval) {
        if (now < dropAt) rx += 3;  // busy until the drop
        const auto s = dp.observe(now, rx);
        if (now < dropAt) {
          ASSERT_TRUE(s.alive) << "healthy at " << (now - t0).count();
        } else if (!s.alive) {
          condemned = now;
          break;
        }
      }
      ASSERT_TRUE(condemned);
      EXPECT_LE(*condemned - dropAt, c.bound) << "interval " << c.interval.count() << " drop +" << drop.count();
    }
  }
}

TEST(DataPath, WithoutASeenAnswerOnlyTheSystemsOwnUnansweredTrafficCondemns) {
  DataPathOptions o;
  o.condemnOnlyAfterAnAnswer = true;
  o.sentUnansweredWithin = 14s;
  DataPath dp(o);
  dp.observe(t0, 5, 40);
  auto s = dp.observe(t0 + 30s, 5, 40);
  EXPECT_TRUE(s.alive) << "a probe nobody ever answered proves nothing";
  EXPECT_TRUE(s.probe);
  // Traffic the system sent that gets nothing back for the window does.
  EXPECT_TRUE(dp.observe(t0 + 35s, 5, 60).alive);
  EXPECT_TRUE(dp.observe(t0 + 45s, 5, 61).alive);
  s = dp.observe(t0 + 49s, 5, 61);
  EXPECT_FALSE(s.alive);
  EXPECT_EQ(s.silentFor, 14s);

  // Once an answer was seen, an unanswered probe condemns as well.
  DataPath calibrated(o);
  calibrated.observe(t0, 5);
  calibrated.observe(t0 + 1s, 6);
  EXPECT_TRUE(calibrated.answerSeen());
  EXPECT_FALSE(calibrated.observe(t0 + 13s, 6).alive);
}

TEST(DataPath, ProbeTargets) {
  auto pfx = [](const char* s) { return *base::parseIPPrefix(s); };
  struct Case {
    const char* what;
    std::vector<base::IPPrefix> own, routed;
    std::string want;  // empty: none
  } cases[] = {
      {"the subnet's first host", {pfx("10.98.0.2/24")}, {pfx("10.98.0.0/24")}, "10.98.0.1"},
      {"we are the first host", {pfx("10.98.0.1/24")}, {pfx("10.98.0.0/24")}, "10.98.0.2"},
      {"a host address under a default route", {pfx("10.2.0.2/32")}, {pfx("0.0.0.0/0")}, "10.2.0.1"},
      {"split default routes", {pfx("10.2.0.2/32")}, {pfx("0.0.0.0/1"), pfx("128.0.0.0/1")}, "10.2.0.1"},
      {"only a remote network is routed", {pfx("10.2.0.2/32")}, {pfx("192.168.50.0/24")}, "192.168.50.1"},
      {"a host route", {pfx("10.2.0.2/32")}, {pfx("198.51.100.7/32")}, "198.51.100.7"},
      {"IPv6", {pfx("fd00:1::2/128")}, {pfx("0.0.0.0/0"), pfx("::/0")}, "fd00:1::1"},
      {"no IPv6 source for an IPv6 route", {pfx("10.2.0.2/32")}, {pfx("::/0")}, ""},
      {"a default route with no address known", {}, {pfx("0.0.0.0/0")}, "192.0.2.1"},
      {"nothing routed", {pfx("10.2.0.2/24")}, {}, ""},
  };
  for (const auto& c : cases) {
    const auto got = probeTarget(c.own, c.routed);
    EXPECT_EQ(got ? got->str() : "", c.want) << c.what;
  }
}

}  // namespace
}  // namespace vpnrules
