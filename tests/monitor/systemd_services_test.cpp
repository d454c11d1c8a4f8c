/*
 * Checks how the systemd service manager builds its systemctl commands and reads their text back
 * as service states and tunnel names. Each test hands the manager a scripted command runner, calls
 * Query or List, and compares the result, the error text or the number of commands run. No real
 * systemctl is started, so the outputs written here stand for what the parser must cope with.
 */
#include "monitor/systemd_services.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/fake_monitor_os.h"

namespace {

using monitor::ServiceState;

// The fake is keyed by the whole command line, so a changed argument or order in Query misses the
// scripted answer. The "--" keeps a unit name from being read as an option.
const std::string kShow = "systemctl show --property=LoadState,ActiveState -- ";

TEST(SystemdQuery, MapsUnitStates) {
  // The properties may come in either order, with CRLF endings or spaces around the value. A load
  // state of not-found decides alone; with the other load states here ActiveState decides, so a
  // masked, inactive unit is Stopped.
  struct Case {
    const char* output;
    ServiceState want;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\n", ServiceState::Running},
      {"ActiveState=reloading\nLoadState=loaded\n", ServiceState::Running},
      {"LoadState=loaded\nActiveState=inactive\n", ServiceState::Stopped},
      {"LoadState=loaded\nActiveState=failed\n", ServiceState::Failed},
      {"LoadState=loaded\nActiveState=activating\n", ServiceState::Other},
      {"LoadState=loaded\nActiveState=deactivating\n", ServiceState::Other},
      {"LoadState=not-found\nActiveState=inactive\n", ServiceState::NotInstalled},
      {"LoadState=masked\r\nActiveState=inactive\r\n", ServiceState::Stopped},
      {"garbage\nActiveState = active \nLoadState=loaded=really\n", ServiceState::Running},
  };
  for (const auto& c : cases) {
    testsupport::FakeRunner fake;
    // Query is given the bare name and adds ".service" itself.
    fake.onOutput(kShow + "wg-quick@wg0.service", c.output);
    auto sm = monitor::newSystemdServiceManager(fake.runner());
    auto got = sm->Query(base::Context::background(), "wg-quick@wg0");
    ASSERT_TRUE(got) << c.output << got.error().message();
    EXPECT_EQ(*got, c.want) << c.output;
    ASSERT_EQ(fake.calls().size(), 1u);
    // The background context carries no deadline, so Query must add one, or a hanging systemctl
    // would block the check.
    EXPECT_TRUE(fake.calls()[0].hadDeadline);
  }
}

TEST(SystemdQuery, Errors) {
  testsupport::FakeRunner fake;
  // Success without output is an error, not a missing service: neither property could be read.
  fake.onOutput(kShow + "empty.service", "");
  fake.on(kShow + "broken.service", {"Failed to connect to bus: Connection refused\n", base::Error("exit status 1")});
  auto sm = monitor::newSystemdServiceManager(fake.runner());
  const auto ctx = base::Context::background();

  auto empty = sm->Query(ctx, "empty");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "query service: unexpected systemctl output");

  auto broken = sm->Query(ctx, "broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "query service: exit status 1: Failed to connect to bus: Connection refused");

  // Names that are no unit names never reach systemctl, so they can
  // neither become options nor be rewritten by it.
  for (const char* bad : {"", "--all", "my vpn", "a/b", "x\ny", "wg-quick@bad;name"}) {
    auto r = sm->Query(ctx, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid service name");
  }
  // The two calls are those for "empty" and "broken"; the bad names added none.
  EXPECT_EQ(fake.calls().size(), 2u);
}

TEST(SystemdList, PrefixMatchesLoadedAndInstalledServiceUnits) {
  testsupport::FakeRunner fake;
  // The failed unit's line starts with a bullet, which has to be skipped to reach the name. The
  // prefix matches in either case, so "upper" is kept, while the blank line, the stray text and
  // the socket unit are dropped.
  fake.onOutput("systemctl list-units --all --plain --no-legend --full --no-pager --type=service",
                "cron.service loaded active running Regular background program processing daemon\n"
                "wg-quick@wg0.service loaded active exited WireGuard via wg-quick(8) for wg0\n"
                "\xE2\x97\x8F wg-quick@Office.service loaded failed failed WireGuard via wg-quick(8) for Office\n"
                "WG-QUICK@upper.service loaded inactive dead x\n"
                "  \n"
                "not a unit line\n"
                "wg-quick@wg0.socket loaded active listening\n");
  // The bare template has no instance name and is left out, and wg0 is already known from the
  // loaded units, so only "home" is added at the end.
  fake.onOutput("systemctl list-unit-files --no-legend --full --no-pager --type=service",
                "wg-quick@.service disabled enabled\n"
                "wg-quick@home.service enabled enabled\n"
                "wg-quick@wg0.service enabled enabled\n");
  auto sm = monitor::newSystemdServiceManager(fake.runner());
  auto got = sm->List(base::Context::background(), "wg-quick@");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"wg0", "Office", "upper", "home"}));
}

TEST(SystemdList, ListUnitsFailureIsAnErrorUnitFilesFailureIsNot) {
  // Nothing is scripted, so the first command already fails.
  testsupport::FakeRunner failing;
  auto sm = monitor::newSystemdServiceManager(failing.runner());
  auto r = sm->List(base::Context::background(), "wg-quick@");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::startsWith(r.error().message(), "enumerate services: exec"));

  testsupport::FakeRunner partial;
  // Only list-units has an answer. The unit files merely add to the list, so their failure leaves
  // the loaded names standing.
  partial.onOutput("systemctl list-units --all --plain --no-legend --full --no-pager --type=service",
                   "wg-quick@a.service loaded active exited x\n");
  auto sm2 = monitor::newSystemdServiceManager(partial.runner());
  auto ok = sm2->List(base::Context::background(), "wg-quick@");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::vector<std::string>{"a"});
}

TEST(FoldedPrefixLength, CutsInTheNamesOwnBytes) {
  // The result is a byte offset into the first argument, where the rest of the name starts: 9 + 6
  // + 1 bytes here. An empty prefix matches with 0, so a miss has to be told by npos, not by zero.
  EXPECT_EQ(monitor::foldedPrefixLength("WireGuardTunnel$wg0", "wireguardtunnel$"), 16u);
  EXPECT_EQ(monitor::foldedPrefixLength("wire", "wireguard"), std::string::npos);
  EXPECT_EQ(monitor::foldedPrefixLength("\xC3\x84x", "\xC3\xA4"), 2u);  // Ä vs ä
  EXPECT_EQ(monitor::foldedPrefixLength("abc", ""), 0u);
}

}  // namespace

namespace {

// Where systemd is not the init, systemctl can answer nothing: there are
// no units, which leaves a tunnel to its interface instead of failing
// every check.
TEST(SystemdServices, WithoutSystemdNoServiceIsInstalled) {
  int runs = 0;
  auto m =
      monitor::newSystemdServiceManager([&](const base::Context&, const std::string&, const std::vector<std::string>&) {
        ++runs;
        return base::RunOutput{
            "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
            "Failed to connect to bus: Host is down\n",
            base::Error("exit status 1")};
      });
  // The exit status and the bus message resemble the "broken" unit above, which is an error; here
  // the output also says that systemd is not the init, and the answer is a state.
  auto st = m->Query(base::Context::background(), "wg-quick@home");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*st, monitor::ServiceState::NotInstalled);
  auto list = m->List(base::Context::background(), "wg-quick@");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // One run each: List gives up after list-units and does not go on to the unit files.
  EXPECT_EQ(runs, 2);
}

}  // namespace
