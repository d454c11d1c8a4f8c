#include "helperd/openvpn_management.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "support/fake_clock.h"

namespace helperd {
namespace {

using namespace std::chrono_literals;

const base::SteadyTime t0{100s};

TEST(OpenVPNWatch, PingPeriodFromTheLog) {
  struct Case {
    const char* message;
    std::optional<base::Duration> ping;
  } cases[] = {
      {"Timers: ping 10, ping-restart 60", 10s},
      {"Timers: ping 0, ping-restart 0", 0s},
      {"PUSH: Received control message: 'PUSH_REPLY,route-gateway 10.99.0.1,topology subnet,ping 15,ping-restart "
       "120,ifconfig 10.99.0.2 255.255.255.0'",
       15s},
      {"PUSH: Received control message: 'PUSH_REPLY,route 10.0.0.0,ping-restart 60'", std::nullopt},
      {"PUSH: Received control message: 'PUSH_REPLY,ping 10'", 10s},
      {"Initialization Sequence Completed", std::nullopt},
      {"Timers: ping x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pingFromLog(c.message), c.ping) << c.message;
}

// The DNS servers a server pushes (then its search domains), as the
// resolver gets them; anything else in the option is left out.
TEST(OpenVPNWatch, PushedDNSFromTheLog) {
  using List = std::vector<std::string>;
  struct Case {
    const char* message;
    std::optional<List> dns;
  } cases[] = {
      {"PUSH: Received control message: 'PUSH_REPLY,dhcp-option DOMAIN corp.example,dhcp-option DNS 10.99.0.1,"
       "route-gateway 10.99.0.1,dhcp-option DNS6 2001:db8::53,dhcp-option DNS 10.99.0.1,ping 10'",
       List{"10.99.0.1", "2001:db8::53", "corp.example"}},
      {"PUSH: Received control message: 'PUSH_REPLY,ping 10,ifconfig 10.99.0.2 255.255.255.0'", List{}},
      {"PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS not-an-address,dhcp-option DOMAIN "
       "a;b,dhcp-option DOMAIN-SEARCH lan,dhcp-option DNS'",
       List{"lan"}},
      {"Initialization Sequence Completed", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dnsFromLog(c.message), c.dns) << c.message;

  OpenVPNWatch w;
  w.onLine(">LOG:1797564695,I,PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.99.0.1'", t0);
  EXPECT_EQ(w.pushedDNS(), List{"10.99.0.1"});
  w.onLine("1797564695,,PUSH: Received control message: 'PUSH_REPLY,ping 10'", t0);
  EXPECT_EQ(w.pushedDNS(), List{}) << "a later push without DNS replaces it";
}

// A connection that OpenVPN calls connected is down once the server's
// traffic (its pings at least) stops for longer than the ping period and
// some slack; OpenVPN's own restart comes only at the ping-restart.
TEST(OpenVPNWatch, ConnectedButSilentIsDown) {
  OpenVPNWatch w;
  EXPECT_FALSE(w.verdict(t0).up);
  w.onLine("1797564695,CONNECTED,SUCCESS,10.99.0.2,192.0.2.1,1194,,", t0);
  EXPECT_TRUE(w.verdict(t0 + 1h).up) << "no ping period known: silence is not judged";
  w.onLine("1797564695,,Timers: ping 10, ping-restart 60", t0);
  EXPECT_EQ(w.ping(), 10s);
  EXPECT_EQ(OpenVPNWatch::silenceLimit(10s), 14s);
  EXPECT_EQ(OpenVPNWatch::silenceLimit(60s), 75s);

  w.onLine("TCP/UDP read bytes,2990", t0);     // the count as the connection began
  w.onLine(">BYTECOUNT:3002,3081", t0 + 3s);   // the server's first ping
  w.onLine(">BYTECOUNT:3002,3121", t0 + 10s);  // only what we sent grew
  auto v = w.verdict(t0 + 17s);
  EXPECT_TRUE(v.up);
  EXPECT_EQ(v.silentFor, 14s);
  v = w.verdict(t0 + 17s + 1ms);
  EXPECT_FALSE(v.up);
  EXPECT_EQ(v.state, "CONNECTED");
  w.onLine(">BYTECOUNT:3042,3121", t0 + 18s);  // the server's ping
  EXPECT_TRUE(w.verdict(t0 + 18s).up);

  w.onLine(">STATE:1797564976,RECONNECTING,ping-restart,,,,,", t0 + 20s);
  v = w.verdict(t0 + 20s);
  EXPECT_FALSE(v.up);
  EXPECT_EQ(v.state, "RECONNECTING");
  w.onLine(">STATE:1797564977,WAIT,,,,,,", t0 + 21s);
  EXPECT_EQ(w.verdict(t0 + 21s).state, "WAIT");
  // A new connection starts its own wait for the server, and its own
  // count: the first count it gets (OpenVPN counts anew) shows nothing new.
  w.onLine(">STATE:1797565008,CONNECTED,SUCCESS,10.99.0.2,192.0.2.1,1194,,", t0 + 60s);
  EXPECT_EQ(w.connections(), 2);
  w.onLine(">BYTECOUNT:180,200", t0 + 69s);
  EXPECT_TRUE(w.verdict(t0 + 74s).up);
  EXPECT_FALSE(w.verdict(t0 + 75s).up) << "the first count after a restart does not reset the wait";
  // Lines that are neither: replies and notices of other kinds.
  for (const char* other : {"END", "SUCCESS: real-time state notification set to ON", ">INFO:OpenVPN Management",
                            ">HOLD:Waiting for hold release", "1797565008,I,Initialization Sequence Completed"}) {
    w.onLine(other, t0 + 75s);
  }
  EXPECT_EQ(w.verdict(t0 + 75s).state, "CONNECTED");
}

// The management interface of one OpenVPN process, in memory.
class FakeManagement final : public ManagementConn {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::string incoming;
    std::string written;
    bool closed = false;
  };
  explicit FakeManagement(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  base::Result<std::size_t> read(char* buf, std::size_t len) override {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->incoming.empty() || s_->closed; });
    if (s_->incoming.empty()) return std::size_t{0};
    const std::size_t n = std::min(len, s_->incoming.size());
    s_->incoming.copy(buf, n);
    s_->incoming.erase(0, n);
    return n;
  }
  base::Result<void> write(std::string_view data) override {
    std::lock_guard lock(s_->mu);
    s_->written += data;
    s_->cv.notify_all();
    return base::ok();
  }
  void shutdown() override {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> s_;
};

class ManagementFixture : public ::testing::Test {
 protected:
  void send(const std::string& text) {
    std::lock_guard lock(shared->mu);
    shared->incoming += text;
    shared->cv.notify_all();
  }
  bool writtenSoon(const std::string& text) {
    std::unique_lock lock(shared->mu);
    return shared->cv.wait_for(lock, 5s, [&] { return shared->written.find(text) != std::string::npos; });
  }
  ManagementDialer dialer() {
    return [this](const ManagementAddress& a) -> base::Result<std::unique_ptr<ManagementConn>> {
      if (dials++ < failFirst) return base::fail("connect: no such file");
      dialed = a;
      return std::unique_ptr<ManagementConn>(std::make_unique<FakeManagement>(shared));
    };
  }

  std::shared_ptr<FakeManagement::Shared> shared = std::make_shared<FakeManagement::Shared>();
  testsupport::FakeClock clock;
  std::atomic<int> dials{0};
  int failFirst = 0;
  ManagementAddress dialed;
};

TEST_F(ManagementFixture, LogsInSubscribesAndFollowsTheConnection) {
  failFirst = 2;  // OpenVPN is still opening its socket
  OpenVPNManagement m({.port = 50123, .password = "s3cret"}, dialer(), &clock);
  send(">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\nENTER PASSWORD:");
  ASSERT_TRUE(writtenSoon("s3cret\n"));
  send("SUCCESS: password is correct\r\n");
  ASSERT_TRUE(writtenSoon("log on all\nstate on\nbytecount 1\nstate\nstatus 2\n"));
  EXPECT_EQ(dialed.port, 50123);
  EXPECT_FALSE(m.verdict().up);

  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    send(
        "1797564695,,Timers: ping 10, ping-restart 60\r\nEND\r\n1797564695,CONNECTED,SUCCESS,10.99.0.2,,,,\r\nEND\r\n");
  });
  EXPECT_TRUE(m.waitUp(10s));
  later.join();
  ASSERT_TRUE(m.command("signal SIGUSR1"));
  EXPECT_TRUE(writtenSoon("signal SIGUSR1\n"));
  clock.advance(15s);
  EXPECT_FALSE(m.verdict().up) << "nothing from the server for 15 s";

  // OpenVPN exits: the connection ends and the wait says so at once.
  {
    std::lock_guard lock(shared->mu);
    shared->closed = true;
    shared->cv.notify_all();
  }
  EXPECT_FALSE(m.waitUp(10s));
  EXPECT_TRUE(m.ended());
  EXPECT_FALSE(m.command("signal SIGUSR1"));
}

TEST_F(ManagementFixture, AWrongPasswordEndsIt) {
  OpenVPNManagement m({.port = 1, .password = "wrong"}, dialer(), &clock);
  send("ENTER PASSWORD:");
  ASSERT_TRUE(writtenSoon("wrong\n"));
  send("ERROR: bad password\r\n");
  EXPECT_FALSE(m.waitUp(10s));
  EXPECT_TRUE(m.ended());
  std::lock_guard lock(shared->mu);
  EXPECT_EQ(shared->written.find("state on"), std::string::npos);
}

}  // namespace
}  // namespace helperd
