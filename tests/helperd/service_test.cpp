#include "helperd/service.h"

#include <gtest/gtest.h>

#include "ipc/service_codec.h"
#include "support/fake_clock.h"
#include "support/fake_helperd.h"
#include "support/memory_log.h"

namespace helperd {
namespace {

using testing::FakeFirewall;
using testing::MemoryLockStore;
using testing::MemorySettings;

const Peer kRoot{"0", true};
const Peer kAllowed{"1000", false};
const Peer kOther{"1001", false};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() { settings->value = Settings{"1000"}; }

  ipc::Response call(const Peer& peer, std::string_view line) {
    return service.Handle(base::Context::background(), peer, line);
  }

  testsupport::FakeClock clock;
  std::shared_ptr<FakeFirewall> firewall = std::make_shared<FakeFirewall>();
  std::shared_ptr<MemoryLockStore> saved = std::make_shared<MemoryLockStore>();
  std::shared_ptr<MemorySettings> settings = std::make_shared<MemorySettings>();
  std::shared_ptr<LockManager> lock = std::make_shared<LockManager>(
      firewall, saved, logging::Logger{},
      LockOptions{.clock = &clock,
                  .lookup = [](const base::Context&, std::string_view,
                               std::string_view host) -> base::Result<std::vector<netlock::IPBytes>> {
                    if (host == "vpn.example.test") return std::vector<netlock::IPBytes>{{192, 0, 2, 7}};
                    return base::fail("no such host");
                  }});
  Service service{lock, settings, NewUnsupportedTunnels(), logging::Logger{}, "1.2.3"};
};

TEST_F(ServiceTest, OnlyTheAllowedUserAndTheAdministratorAreServed) {
  EXPECT_TRUE(call(kRoot, R"({"v":1,"op":"heartbeat"})").OK);
  EXPECT_TRUE(call(kAllowed, R"({"v":1,"op":"heartbeat"})").OK);
  for (const char* line :
       {R"({"v":1,"op":"heartbeat"})", R"({"v":1,"op":"unlock"})",
        R"({"v":1,"op":"cert.remove_machine","thumbprint":"0123456789abcdef0123456789abcdef01234567"})", "garbage"}) {
    const auto r = call(kOther, line);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Code, "unauthorized") << line;
  }
  // Without settings, or with settings that cannot be read, only root.
  settings->value.reset();
  EXPECT_EQ(call(kAllowed, R"({"v":1,"op":"heartbeat"})").Code, "unauthorized");
  settings->value = Settings{"1000"};
  settings->broken = true;
  EXPECT_EQ(call(kAllowed, R"({"v":1,"op":"heartbeat"})").Code, "unauthorized");
  EXPECT_TRUE(call(kRoot, R"({"v":1,"op":"heartbeat"})").OK);
}

TEST_F(ServiceTest, BadRequestsGetAClearErrorAndChangeNothing) {
  struct Case {
    const char* line;
    const char* code;
    const char* message;  // start of the message
  } cases[] = {
      {"", "bad_request", "malformed request"},
      {"{", "bad_request", "malformed request"},
      {R"({"v":1,"op":"lock","bogus":true})", "bad_request", "malformed request: unknown field \"bogus\""},
      {R"({"v":1})", "bad_request", "missing operation"},
      {R"({"v":1,"op":"reboot"})", "unsupported", "unknown operation \"reboot\""},
      {R"({"v":2,"op":"lock","policy":{}})", "version", "protocol version mismatch"},
      {R"({"op":"version"})", "version", "protocol version mismatch"},
      {R"({"v":1,"op":"lock"})", "invalid_policy", "lock request without a policy"},
      {R"({"v":1,"op":"lock","policy":{"endpoints":[{"host":"bad host!"}]}})", "invalid_policy",
       "endpoint 0 (bad host!): invalid hostname"},
      {R"({"v":1,"op":"lock","policy":{"endpoints":[{"host":"h","proto":"icmp"}]}})", "invalid_policy",
       "endpoint 0 (h): invalid protocol"},
      {R"({"v":1,"op":"lock","policy":{"strict":true,"evil":1}})", "invalid_policy", "decode policy: "},
      {R"({"v":1,"op":"lock","policy":{"endpoints":[{"host":"192.0.2.1","port":70000}]}})", "invalid_policy",
       "decode policy: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = call(kAllowed, c.line);
    EXPECT_EQ(r.V, 1);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Code, c.code);
    EXPECT_TRUE(r.Message.starts_with(c.message)) << r.Message;
  }
  EXPECT_TRUE(firewall->applied.empty());
  EXPECT_FALSE(saved->value);
}

TEST_F(ServiceTest, TooManyEndpointsAreRefused) {
  std::string endpoints;
  for (int i = 0; i < 257; ++i) endpoints += std::string(i ? "," : "") + R"({"host":"192.0.2.1"})";
  const auto r = call(kAllowed, R"({"v":1,"op":"lock","policy":{"endpoints":[)" + endpoints + "]}}");
  EXPECT_EQ(r.Code, "invalid_policy");
  EXPECT_EQ(r.Message, "too many endpoints: 257 (max 256)");
  EXPECT_TRUE(firewall->applied.empty());
}

TEST_F(ServiceTest, LockResolvesValidatesAndEngagesThenUnlockReleases) {
  auto r =
      call(kAllowed, R"({"v":1,"op":"lock","policy":{"endpoints":[{"host":"vpn.example.test","port":1194,)"
                     R"("proto":"udp"},{"host":"2001:db8::/48"}],"allowLAN":true,"allowDNS":false,"strict":true}})");
  ASSERT_TRUE(r.OK) << r.Code << ": " << r.Message;
  ASSERT_EQ(firewall->applied.size(), 1u);
  const LockPlan& plan = firewall->applied[0];
  ASSERT_EQ(plan.Endpoints.size(), 2u);
  EXPECT_EQ(plan.Endpoints[0].Prefix.str(), "192.0.2.7/32");
  EXPECT_EQ(plan.Endpoints[0].Port, 1194);
  EXPECT_EQ(plan.Endpoints[0].Proto, "udp");
  EXPECT_EQ(plan.Endpoints[1].Prefix.str(), "2001:db8::/48");
  EXPECT_TRUE(plan.AllowLAN);
  EXPECT_FALSE(plan.AllowDNS);
  EXPECT_TRUE(plan.Strict);
  EXPECT_TRUE(plan.TunnelInterfaces.empty()) << "no name pattern is a tunnel";
  EXPECT_EQ(saved->value, plan) << "kept for a restart";

  EXPECT_TRUE(call(kAllowed, R"({"v":1,"op":"unlock"})").OK);
  EXPECT_FALSE(firewall->inForce);
  EXPECT_FALSE(saved->value);
  // Unlocking what is not locked is no error.
  EXPECT_TRUE(call(kAllowed, R"({"v":1,"op":"unlock"})").OK);
}

// A host that does not resolve must not leave the machine open nor cost
// the entries after it their exception: the lock engages with the rest,
// and the reply names every host that failed.
TEST_F(ServiceTest, UnresolvableHostsStillLockAndSayWhich) {
  auto r = call(kAllowed, R"({"v":1,"op":"lock","policy":{"endpoints":[{"host":"gone.test"},{"host":"192.0.2.1"},)"
                          R"({"host":"vpn.example.test","port":1194,"proto":"udp"},{"host":"also-gone.test"}],)"
                          R"("allowLAN":false,"allowDNS":false,"strict":false,"devices":["tun0"]}})");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Code, "resolve_failed");
  EXPECT_EQ(r.Message, "the lock is in force without hosts that did not resolve: \"gone.test\", \"also-gone.test\"");
  ASSERT_TRUE(firewall->inForce);
  ASSERT_EQ(firewall->inForce->Endpoints.size(), 2u);
  EXPECT_EQ(firewall->inForce->Endpoints[0].Prefix.str(), "192.0.2.1/32");
  EXPECT_EQ(firewall->inForce->Endpoints[1].Prefix.str(), "192.0.2.7/32");
  EXPECT_EQ(firewall->inForce->Devices, std::vector<std::string>{"tun0"});
  EXPECT_EQ(saved->value, firewall->inForce);
}

// Anyone may connect: refusals are logged once per caller per minute, with
// the number of refusals since the last line.
TEST_F(ServiceTest, RefusedCallersAreLoggedOncePerMinute) {
  auto log = std::make_shared<testsupport::MemoryLog>();
  Service svc{lock,    settings, NewUnsupportedTunnels(), logging::Logger(log, logging::Level::Debug, &clock),
              "1.2.3", &clock};
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(svc.Authorized(kOther));
  EXPECT_FALSE(svc.Authorized(Peer{"1002", false}));
  EXPECT_EQ(log->count("request refused: caller not allowed"), 2) << log->text();
  clock.advance(std::chrono::seconds(59));
  EXPECT_FALSE(svc.Authorized(kOther));
  EXPECT_EQ(log->count("request refused: caller not allowed"), 2);
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(svc.Authorized(kOther));
  EXPECT_EQ(log->count("request refused: caller not allowed"), 3);
  EXPECT_NE(log->text().find(R"("principal":"1001","refused":501)"), std::string::npos) << log->text();
}

TEST_F(ServiceTest, FirewallFailureIsReportedAndNothingSaved) {
  firewall->failApply = true;
  auto r = call(kAllowed, R"({"v":1,"op":"lock","policy":{"allowLAN":false,"allowDNS":false,"strict":false}})");
  EXPECT_EQ(r.Code, "lock_failed");
  EXPECT_EQ(r.Message, "firewall refused");
  EXPECT_FALSE(saved->value);
}

// The base64 of `n` zero bytes.
std::string zeros64(std::size_t n) {
  std::string out(n / 3 * 4, 'A');
  if (n % 3 == 1) out += "AA==";
  if (n % 3 == 2) out += "AAA=";
  return out;
}

TEST_F(ServiceTest, VersionAndTunnelOperations) {
  auto v = call(kAllowed, R"({"v":1,"op":"version"})");
  EXPECT_TRUE(v.OK);
  EXPECT_EQ(v.Version, "1.2.3");

  struct Case {
    std::string line;
    const char* code;
  } cases[] = {
      {R"({"v":1,"op":"status"})", "unsupported"},
      {R"({"v":1,"op":"status","name":"wg0","type":"wireguard"})", "unsupported"},
      {R"({"v":1,"op":"endpoints","name":"office"})", "unsupported"},
      {R"({"v":1,"op":"tunnel.up","name":"office","type":"openvpn"})", "unsupported"},
      {R"({"v":1,"op":"tunnel.down","name":"office","type":"openvpn"})", "unsupported"},
      {R"({"v":1,"op":"tunnel.remove","name":"office","type":"openvpn"})", "unsupported"},
      {R"({"v":1,"op":"cert.import_machine","cert":{"pkcs12":"AQI="}})", "unsupported"},
      // Checked before any tunnel code would see them.
      {R"({"v":1,"op":"tunnel.up","name":"../etc","type":"openvpn"})", "bad_request"},
      {R"({"v":1,"op":"tunnel.up","name":"CON","type":"openvpn"})", "bad_request"},
      {R"({"v":1,"op":"tunnel.up","name":"office","type":"l2tp"})", "bad_request"},
      {R"({"v":1,"op":"status","name":"sixteen-chars-wg","type":"wireguard"})", "bad_request"},
      {R"({"v":1,"op":"cert.import_machine","cert":{"pkcs12":""}})", "bad_request"},
      {R"({"v":1,"op":"tunnel.apply"})", "invalid_tunnel"},
      {R"({"v":1,"op":"tunnel.apply","tunnel":{"name":"o","type":"openvpn","openvpn":{"proto":"udp",)"
       R"("remotes":[{"host":"vpn.example.test","port":1194,"proto":"udp"}],"extra":[{"name":"up","value":"/bin/sh"}]}}})",
       "invalid_tunnel"},
      // 32 KiB of PKCS #12 reach the certificate store; one byte more does not.
      {R"({"v":1,"op":"cert.import_machine","cert":{"pkcs12":")" + zeros64(32768) + R"("}})", "unsupported"},
      {R"({"v":1,"op":"cert.import_machine","cert":{"pkcs12":")" + zeros64(32769) + R"("}})", "bad_request"},
      // A machine certificate is named by its SHA-1 thumbprint alone.
      {R"({"v":1,"op":"cert.remove_machine","thumbprint":"0123456789abcdefABCDEF0123456789abcdef01"})", "unsupported"},
      {R"({"v":1,"op":"cert.remove_machine"})", "bad_request"},
      {R"({"v":1,"op":"cert.remove_machine","thumbprint":"0123456789abcdefABCDEF0123456789abcdef0"})", "bad_request"},
      {R"({"v":1,"op":"cert.remove_machine","thumbprint":"../../0123456789abcdefABCDEF0123456789ab"})", "bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 120));
    auto r = call(kAllowed, c.line);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Code, c.code) << r.Message;
    EXPECT_FALSE(r.Message.empty());
  }
  auto apply = call(kAllowed, cases[13].line);
  EXPECT_EQ(apply.Message, "invalid tunnel settings: unsupported OpenVPN directive");
}

// Tunnels that exist and run as the test says.
class ListedTunnels final : public TunnelOps {
 public:
  base::Result<std::string> Status(const base::Context&, const std::string&, const std::string&) override {
    return std::string("down");
  }
  base::Result<std::vector<netlock::Endpoint>> Endpoints(const base::Context&, const std::string&) override {
    return std::vector<netlock::Endpoint>{};
  }
  base::Result<void> Apply(const base::Context&, const ipc::TunnelSpec&) override {
    if (failApply) return base::fail("disk full");
    return base::ok();
  }
  base::Result<void> Remove(const base::Context&, const std::string& name, const std::string&) override {
    std::erase(running, name);
    return base::ok();
  }
  base::Result<void> Up(const base::Context&, const std::string& name, const std::string&) override {
    running.push_back(name);
    if (failUp) return base::fail("openvpn exited");
    return base::ok();
  }
  base::Result<void> Down(const base::Context&, const std::string& name, const std::string&) override {
    std::erase(running, name);
    return base::ok();
  }
  base::Result<ipc::CertRef> ImportMachineCert(const base::Context&, const ipc::MachineCertRequest&) override {
    return base::fail("no");
  }
  base::Result<void> StopAll(const base::Context&) override { return base::ok(); }
  std::vector<std::string> RunningInterfaces() override { return running; }

  std::vector<std::string> running;
  bool failApply = false;
  bool failUp = false;
};

// Starting, stopping or removing a tunnel while locked rebuilds the lock
// around the tunnels that run afterwards, whatever the outcome of the
// operation; a tunnel that exists but does not run is no exemption, and a
// lock that cannot follow makes the reply a failure.
TEST_F(ServiceTest, TunnelChangesRebuildTheLockInForce) {
  auto tunnels = std::make_shared<ListedTunnels>();
  Service svc{lock, settings, tunnels, logging::Logger{}, "1.2.3"};
  auto send = [&](std::string_view line) { return svc.Handle(base::Context::background(), kAllowed, line); };
  const std::string apply =
      R"({"v":1,"op":"tunnel.apply","tunnel":{"name":"work","type":"openvpn","openvpn":{"proto":"udp",)"
      R"("remotes":[{"host":"192.0.2.1","port":1194,"proto":"udp"}]},"secrets":{"ovpn_ca_cert":)"
      R"("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}}})";
  ASSERT_TRUE(send(R"({"v":1,"op":"lock","policy":{"allowLAN":false,"allowDNS":false,"strict":true}})").OK);
  auto interfaces = [&] { return firewall->inForce->TunnelInterfaces; };
  using Names = std::vector<std::string>;

  auto r = send(apply);
  ASSERT_TRUE(r.OK) << r.Code << ": " << r.Message;
  EXPECT_EQ(interfaces(), Names{}) << "made, not running";
  EXPECT_TRUE(send(R"({"v":1,"op":"tunnel.up","name":"work","type":"openvpn"})").OK);
  EXPECT_EQ(interfaces(), Names{"work"});
  tunnels->failUp = true;
  EXPECT_FALSE(send(R"({"v":1,"op":"tunnel.up","name":"home","type":"openvpn"})").OK);
  EXPECT_EQ(interfaces(), (Names{"home", "work"})) << "a half-started tunnel that runs is still the service's";
  tunnels->failUp = false;
  EXPECT_TRUE(send(R"({"v":1,"op":"tunnel.down","name":"home","type":"openvpn"})").OK);
  EXPECT_TRUE(send(R"({"v":1,"op":"tunnel.remove","name":"work","type":"openvpn"})").OK);
  EXPECT_EQ(interfaces(), Names{});

  firewall->failApply = true;
  r = send(R"({"v":1,"op":"tunnel.up","name":"work","type":"openvpn"})");
  EXPECT_FALSE(r.OK) << "the tunnel runs but the lock would block it";
  EXPECT_EQ(r.Code, "lock_failed");
}

TEST(ReplyForError, KeepsTheCodeOfTheErrorOrSaysBackendFailed) {
  auto coded = replyForError(base::wrap("outer", codedError("unsupported", "nope")));
  EXPECT_EQ(coded.Code, "unsupported");
  EXPECT_EQ(coded.Message, "nope");
  auto plain = replyForError(base::Error("disk full"));
  EXPECT_EQ(plain.Code, "backend_failed");
  EXPECT_EQ(plain.Message, "disk full");
}

}  // namespace
}  // namespace helperd
