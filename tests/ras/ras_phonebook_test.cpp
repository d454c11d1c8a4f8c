/*
 * Drives RasPhonebook against a scripted fake of the RAS API and checks both the results and the
 * exact sequence of calls. The fake refuses record sizes it is not set to accept, hands out queued
 * error codes before its normal answers and logs calls with the size passed, which makes the
 * fallback from one structure size to the next visible. Entry, device and credential tests come
 * first, then dialing, where hang-ups, waits and cancellation matter too. Several tests clear the
 * call log after their setup so that only the calls under test are compared.
 */
#include "ras/ras_phonebook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "ras/ras_phonebook_fixture.h"
#include "support/fake_ras_api.h"
#include "support/scoped_env.h"
#include "vpnconn/connection_builders.h"
#include "vpnconn/errors.h"

namespace ras {
namespace {

using testing::PhonebookFixture;
using testsupport::FakeRasApi;
using vpnconn::testing::fieldsOf;
using vpnconn::testing::managed;

const base::Context kCtx = base::Context::background();

std::vector<std::string> repeat(const std::string& call, int n) {
  return std::vector<std::string>(n, call);
}

TEST(RasPhonebook, GetEntryFallsBackThroughTheRecordSizes) {
  PhonebookFixture f;
  // Only the third size tried is accepted, so the read has to pass two refusals with code 632
  // before it succeeds.
  f.api->entrySizes = {5656};
  ASSERT_TRUE(f.pb->SetEntry("Office", f.specOf(managed(std::string(vpnconn::TypeL2TP)))));
  f.api->calls.clear();

  auto got = f.pb->GetEntry("Office");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Exists);
  EXPECT_EQ(got->Spec.Server, "vpn.example.com");
  EXPECT_EQ(got->Spec.Options, 0x25000D10u);
  EXPECT_EQ(got->Spec.Options2, 0x2014u);
  EXPECT_TRUE(got->Spec.UsePSK);
  EXPECT_EQ(got->Spec.VpnStrategy, 3u);
  EXPECT_EQ(got->Spec.DeviceType, "vpn");
  EXPECT_EQ(f.api->calls, (std::vector<std::string>{"GetEntryProperties 6724", "GetEntryProperties 5680",
                                                    "GetEntryProperties 5656"}));

  // No size that GetEntry tries matches, so the last 632 becomes the error. The fixture's message
  // has leading spaces and a line break, which must be trimmed.
  f.api->entrySizes = {1};
  auto none = f.pb->GetEntry("Office");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "read Windows VPN entry: RAS error 632: The structure size is incorrect.");
  ASSERT_NE(none.error().as<RasError>(), nullptr);
  EXPECT_EQ(none.error().as<RasError>()->Code, 632u);
}

TEST(RasPhonebook, GetEntryGrowsTheBufferAndTellsMissingFromFailure) {
  PhonebookFixture f;
  ASSERT_TRUE(f.pb->SetEntry("Office", f.specOf(managed(std::string(vpnconn::TypeSSTP)))));
  f.api->calls.clear();
  // The first call learns that more bytes are needed and the second brings a larger buffer. Both
  // log 6724 because the structure size stays the same and only the buffer grows.
  f.api->entryBytesNeeded = 9001;
  auto grown = f.pb->GetEntry("Office");
  ASSERT_TRUE(grown);
  EXPECT_TRUE(grown->Exists);
  EXPECT_EQ(f.api->calls, repeat("GetEntryProperties 6724", 2));

  // Still too small after three attempts: the next size is tried.
  f.api->calls.clear();
  f.api->entryBytesNeeded = 0;
  // One code is used up per call, so three 603 answers exhaust the attempts at 6724 and the call
  // with 5680 gets the fake's normal answer.
  f.api->getScript = {603, 603, 603};
  EXPECT_TRUE(f.pb->GetEntry("Office"));
  EXPECT_EQ(f.api->calls, (std::vector<std::string>{"GetEntryProperties 6724", "GetEntryProperties 6724",
                                                    "GetEntryProperties 6724", "GetEntryProperties 5680"}));

  // Both codes mean that there is no such entry. That is a successful answer with Exists false, so
  // callers can tell it from a read that failed.
  for (std::uint32_t code : {615u, 623u}) {
    f.api->getScript = {code};
    auto missing = f.pb->GetEntry("Office");
    ASSERT_TRUE(missing) << code;
    EXPECT_FALSE(missing->Exists) << code;
  }
  // The fake has no text for code 5, so the message ends after the number.
  f.api->getScript = {5};
  auto failed = f.pb->GetEntry("Office");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read Windows VPN entry: RAS error 5");

  // No entry can have a NUL in its name, so this reads as missing rather than as an error.
  auto nulName = f.pb->GetEntry(std::string("Off\0ice", 7));
  ASSERT_TRUE(nulName);
  EXPECT_FALSE(nulName->Exists);
}

TEST(RasPhonebook, InvalidPhonebookPathIsRefusedBeforeAnyCall) {
  auto api = std::make_shared<FakeRasApi>();
  // The length of 7 carries the NUL and the x behind it into the string; without it the path would
  // end at "C:\pb" and be valid.
  RasPhonebook pb(api, std::string("C:\\pb\0x", 7));
  EXPECT_EQ(pb.GetEntry("Office").error().message(), "invalid phonebook path");
  EXPECT_EQ(pb.DeleteEntry("Office").error().message(), "invalid phonebook path");
  EXPECT_EQ(pb.Dial(kCtx, "Office", "u", "p").error().message(), "invalid phonebook path");
  EXPECT_TRUE(api->calls.empty());
}

TEST(RasPhonebook, SetEntryWritesTheSpecIntoTheFirstAcceptedSize) {
  PhonebookFixture f;
  f.api->entrySizes = {5616};
  // The matching device differs in case in both its type and its name, and the name must reach the
  // entry exactly as enumerated.
  f.api->devices = {FakeRasApi::device(u"vpn", u"WAN Miniport (SSTP)"),
                    FakeRasApi::device(u"VPN", u"wan miniport (l2tp)")};
  ASSERT_TRUE(f.pb->SetEntry("Office", f.specOf(managed(std::string(vpnconn::TypeL2TP)))));
  // Devices are enumerated once, before the sizes are tried. The 9472 bytes are room for 32
  // records of 296 bytes.
  EXPECT_EQ(f.api->calls,
            (std::vector<std::string>{"EnumDevices 9472", "SetEntryProperties 6724", "SetEntryProperties 5680",
                                      "SetEntryProperties 5656", "SetEntryProperties 5616"}));
  const auto& e = f.api->entries.at(u"Office");
  EXPECT_EQ(std::u16string(e.szDeviceName), u"wan miniport (l2tp)");
  EXPECT_EQ(std::u16string(e.szLocalPhoneNumber), u"vpn.example.com");
  EXPECT_EQ(e.dwfOptions2, 0x2014u);
  EXPECT_EQ(e.dwEncryptionType, 3u);

  // Code 87 is not a size refusal and must end the attempts. Going on to smaller sizes would reach
  // the accepted 5616 and hide the error.
  f.api->setScript = {87};
  auto failed = f.pb->SetEntry("Office", f.specOf(managed(std::string(vpnconn::TypeL2TP))));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "create Windows VPN entry: RAS error 87");
  // Writing refuses a name with a NUL, while reading and deleting treat such an entry as absent.
  EXPECT_EQ(f.pb->SetEntry(std::string("a\0b", 3), {}).error().message(), "name: contains invalid characters");
}

TEST(RasPhonebook, SetEntryRefusesAServerTooLongForWindows) {
  PhonebookFixture f;
  vpnconn::Connection c = managed(std::string(vpnconn::TypeL2TP));
  const std::string label(63, 'a');
  // The length is 63 + 1 + 62 + 2 = 128. The extra "b" below lengthens the last label instead of
  // the 63-character one, so BuildRASEntry still accepts the name and the refusal comes from
  // SetEntry at 129.
  c.Server = label + "." + label.substr(1) + ".b";  // 128 characters
  ASSERT_EQ(c.Server.size(), 128u);
  ASSERT_TRUE(f.pb->SetEntry("Office", f.specOf(c)));
  c.Server += "b";
  auto failed = f.pb->SetEntry("Office", f.specOf(c));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "server: is too long for Windows (max 128 characters)");
}

TEST(RasPhonebook, FindDevicePicksTheFirstMatchingVpnDevice) {
  struct Row {
    const char* name;
    std::vector<ras::DevInfoW> devices;
    std::deque<std::uint32_t> enumScript;
    std::string want;
  };
  std::vector<ras::DevInfoW> many(40, FakeRasApi::device(u"modem", u"L2TP modem"));
  // Index 35 lies beyond the first 32 records, so it is found only if the enumeration is repeated
  // with a larger buffer. The modems before it contain "L2TP" but have the wrong type.
  many[35] = FakeRasApi::device(u"Vpn", u"WAN Miniport (L2TP) #2");
  // Where nothing matches or the enumeration fails, the expected name is the built-in default, so
  // FindDevice has a usable answer in each row.
  const std::vector<Row> rows = {
      {"match",
       {FakeRasApi::device(u"vpn", u"WAN Miniport (IKEv2)"), FakeRasApi::device(u"vpn", u"WAN Miniport (L2TP)")},
       {},
       "WAN Miniport (L2TP)"},
      {"type must be vpn", {FakeRasApi::device(u"isdn", u"WAN Miniport (L2TP)")}, {}, "WAN Miniport (L2TP)"},
      {"no devices", {}, {}, "WAN Miniport (L2TP)"},
      {"grows past 32 entries", many, {}, "WAN Miniport (L2TP) #2"},
      {"enumeration fails", {FakeRasApi::device(u"vpn", u"Other L2TP")}, {5}, "WAN Miniport (L2TP)"},
  };
  for (const auto& r : rows) {
    PhonebookFixture f;
    f.api->devices = r.devices;
    f.api->enumScript = r.enumScript;
    EXPECT_EQ(f.pb->FindDevice("L2TP"), r.want) << r.name;
  }
}

TEST(RasPhonebook, DeleteEntryTreatsAMissingEntryAsDone) {
  PhonebookFixture f;
  // The first call relies on the fake's own answer for an unknown entry, the next on a scripted
  // 615; both must count as deleted.
  EXPECT_TRUE(f.pb->DeleteEntry("Gone"));
  f.api->deleteScript = {615};
  EXPECT_TRUE(f.pb->DeleteEntry("Gone"));
  f.api->deleteScript = {5};
  EXPECT_EQ(f.pb->DeleteEntry("Gone").error().message(), "delete Windows VPN entry: RAS error 5");
  f.api->calls.clear();
  // A name with a NUL cannot exist, so the delete succeeds without calling RAS at all.
  EXPECT_TRUE(f.pb->DeleteEntry(std::string("a\0b", 3)));
  EXPECT_TRUE(f.api->calls.empty());
}

TEST(RasPhonebook, SetCredentialsFieldsAndErrors) {
  PhonebookFixture f;
  ASSERT_TRUE(f.pb->SetCredentials("Office", ras::CM_UserName | ras::CM_Password, "alice", "s3cret"));
  ASSERT_TRUE(f.pb->SetCredentials("Office", ras::CM_PreSharedKey, "alice", "psk"));
  ASSERT_EQ(f.api->credentials.size(), 2u);
  EXPECT_EQ(f.api->credentials[0].user, u"alice");
  EXPECT_EQ(f.api->credentials[0].secret, u"s3cret");
  EXPECT_EQ(f.api->credentials[1].user, u"");  // no user name without its mask bit
  EXPECT_EQ(f.api->credentials[1].secret, u"psk");

  // The limit is the same for both secrets, but the field named in the error follows the mask, so
  // the user is pointed at the right setting.
  EXPECT_EQ(f.pb->SetCredentials("Office", ras::CM_PreSharedKey, "", std::string(257, 'k')).error().message(),
            "l2tp.psk: is too long for Windows (max 256 characters)");
  EXPECT_EQ(f.pb->SetCredentials("Office", ras::CM_Password, "", std::string(257, 'k')).error().message(),
            "password: is too long for Windows (max 256 characters)");
  f.api->credScript = {5};
  EXPECT_EQ(f.pb->SetCredentials("Office", ras::CM_Password, "", "x").error().message(),
            "store Windows VPN credentials: RAS error 5");
}

TEST(RasDial, FallsBackThroughSizesAndHangsUpHalfOpenConnections) {
  PhonebookFixture f;
  // Each pair is a result code and a connection handle. A failed dial can still leave a handle,
  // which must be hung up before the next attempt.
  f.api->dialScript = {{632, 0x77}, {632, 0}, {0, 0x99}};
  ASSERT_TRUE(f.pb->Dial(kCtx, "Office", "alice", "pw"));
  // Only the first failure left a handle, so there is one hang-up and one two-second wait. The 632
  // without a handle goes straight to the next size, and 0x99 belongs to the successful dial and
  // stays open.
  EXPECT_EQ(f.api->recorded(), (std::vector<std::string>{"Dial 2108", "HangUp", "Dial 2112", "Dial 2096"}));
  EXPECT_EQ(f.api->hangUps, std::vector<RasApi::Handle>{0x77});
  EXPECT_EQ(f.sleeps, std::vector<base::Duration>{std::chrono::seconds(2)});
  EXPECT_EQ(f.api->dialUser, u"alice");
  EXPECT_EQ(f.api->dialPassword, u"pw");

  struct Row {
    std::uint32_t code;
    std::string text;
    bool notProvisioned;
  };
  f.api->messages[691] = u"Access was denied.";
  for (const Row& r : std::vector<Row>{{615, "connection is not provisioned on this system", true},
                                       {623, "connection is not provisioned on this system", true},
                                       {691, "dial Windows VPN entry: RAS error 691: Access was denied.", false}}) {
    f.api->dialScript = {{r.code, 0}};
    auto got = f.pb->Dial(kCtx, "Office", "alice", "pw");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.text);
    EXPECT_EQ(got.error().is(vpnconn::ErrNotProvisioned), r.notProvisioned);
  }
  // All three dial sizes are refused, so the last 632 is what the caller sees.
  f.api->dialScript = {{632, 0}, {632, 0}, {632, 0}};
  EXPECT_EQ(f.pb->Dial(kCtx, "Office", "alice", "pw").error().message(),
            "dial Windows VPN entry: RAS error 632: The structure size is incorrect.");
}

TEST(RasDial, WithoutPasswordUsesTheSavedCredentials) {
  PhonebookFixture f;
  ASSERT_TRUE(f.pb->SetEntry("Office", f.specOf(managed(std::string(vpnconn::TypeL2TP)))));
  f.api->savedUser = u"saved";
  f.api->savedPassword = u"remembered";
  f.api->dialSizes = {2112};
  f.api->calls.clear();
  // An empty password switches to the saved credentials as a whole, so the user name passed here
  // is replaced as well.
  ASSERT_TRUE(f.pb->Dial(kCtx, "Office", "ignored", ""));
  EXPECT_EQ(f.api->dialUser, u"saved");
  EXPECT_EQ(f.api->dialPassword, u"remembered");
  // The size that worked for reading the credentials is not carried over; the dial starts again at
  // 2108.
  EXPECT_EQ(f.api->recorded(),
            (std::vector<std::string>{"GetEntryDialParams 2108", "GetEntryDialParams 2112", "Dial 2108", "Dial 2112"}));

  auto missing = f.pb->Dial(kCtx, "Gone", "", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(vpnconn::ErrNotProvisioned));
  f.api->savedScript = {5};
  EXPECT_EQ(f.pb->Dial(kCtx, "Office", "", "").error().message(), "read saved Windows VPN credentials: RAS error 5");
}

TEST(RasDial, CancelledDialReturnsAtOnceAndTheDialCleansUpBehind) {
  auto api = std::make_shared<FakeRasApi>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  std::atomic<bool> first{true};
  api->duringDial = [&, released] {
    // A promise can be set only once and a second set_value would throw, so only the first dial to
    // get here signals.
    if (first.exchange(false)) entered.set_value();
    released.wait();
  };
  api->dialScript = {{720, 0x42}, {720, 0}};
  std::promise<std::pair<std::u16string, std::u16string>> finished;
  std::vector<base::Duration> sleeps;
  RasPhonebook pb(api, "",
                  RasPhonebook::Hooks{[&](base::Duration d) { sleeps.push_back(d); },
                                      [&](const ras::DialParamsW& p) {
                                        finished.set_value({p.szUserName, p.szPassword});
                                      }});

  base::Context ctx = base::Context::background().withCancel();
  auto result = std::async(std::launch::async, [&] { return pb.Dial(ctx, "Office", "alice", "pw"); });
  // Cancelling before the dial is inside RAS would test the path for an already ended context
  // instead.
  entered.get_future().wait();
  ctx.cancel();
  auto r = result.get();  // returns while the dial is still blocked
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrCanceled));
  EXPECT_EQ(r.error().message(), "dial Windows VPN entry: context canceled");

  release.set_value();
  // The abandoned dial still uses this test's locals by reference, so the test has to wait for it
  // before it reads sleeps and hangUps or returns. The hook sees the parameters after the
  // credentials were cleared.
  auto wiped = finished.get_future().get();
  EXPECT_EQ(wiped.first, u"");
  EXPECT_EQ(wiped.second, u"");
  EXPECT_EQ(api->hangUps, std::vector<RasApi::Handle>{0x42});
  EXPECT_EQ(sleeps, std::vector<base::Duration>{std::chrono::seconds(2)});
  EXPECT_EQ(api->dialPassword, u"pw");  // RAS did get the password
}

TEST(RasDial, AnEndedContextDialsNothing) {
  auto api = std::make_shared<FakeRasApi>();
  RasPhonebook pb(api, "");
  base::Context ctx = base::Context::background().withCancel();
  ctx.cancel();
  auto r = pb.Dial(ctx, "Office", "alice", "pw");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrCanceled));
  // With the context ended beforehand, not even the first dial may reach RAS.
  EXPECT_TRUE(api->recorded().empty());
}

}  // namespace
}  // namespace ras
