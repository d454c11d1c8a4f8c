#include "helperd/store.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace helperd {
namespace {

TEST(FileStores, RoundTripAndRemove) {
  testsupport::TempDir dir;
  auto settings = NewFileSettingsStore(dir / "etc/helper.json");
  auto none = settings->Load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "never installed";
  ASSERT_TRUE(settings->Save(Settings{"1000"}));
  auto got = settings->Load();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->AllowedPrincipal, "1000");
  ASSERT_TRUE(settings->Remove());
  ASSERT_TRUE(settings->Remove()) << "removing twice is fine";
  EXPECT_FALSE(*settings->Load());

  auto locks = NewFileLockStore(dir / "lib/lock.json");
  const LockPlan plan{.Endpoints = {{*base::parseIPPrefix("2001:db8::/32"), 51820, "udp"},
                                    {*base::parseIPPrefix("192.0.2.1/32"), 0, ""}},
                      .AllowLAN = true,
                      .AllowDNS = true,
                      .Strict = true,
                      .Resolvers = {*base::parseIPAddr("198.51.100.53"), *base::parseIPAddr("2001:db8::53")},
                      .Devices = {"tun0"},
                      .TunnelInterfaces = {"wg0"}};
  ASSERT_TRUE(locks->Save(plan));
  auto loaded = locks->Load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, plan);
  ASSERT_TRUE(locks->Clear());
  EXPECT_FALSE(*locks->Load());

  // A record of an earlier version named interface patterns: none of them
  // is a tunnel any more.
  auto old = DecodeLockPlan(
      R"({"v":1,"endpoints":[],"allowLAN":false,"allowDNS":false,"strict":true,"tunnelInterfaces":["tun*","wg*","work"]})");
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(old->TunnelInterfaces, std::vector<std::string>{"work"});
}

// The settings are asked for on every connection; the file is read again
// only when it changed.
TEST(FileStores, SettingsAreReadAgainOnlyWhenTheFileChanges) {
  testsupport::TempDir dir;
  auto settings = NewFileSettingsStore(dir / "helper.json");
  ASSERT_TRUE(settings->Save(Settings{"1000"}));
  const auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(dir / "helper.json", when);
  ASSERT_EQ((*settings->Load())->AllowedPrincipal, "1000");
  // Replaced in place with its size and time kept: a store that reads the
  // file every time fails here.
  ASSERT_TRUE(base::writeFileAtomic(dir / "helper.json", EncodeSettings(Settings{"9999"})));
  std::filesystem::last_write_time(dir / "helper.json", when);
  auto cached = settings->Load();
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ((*cached)->AllowedPrincipal, "1000") << "read again although nothing told it apart";
  // A real change (install --allow) is seen at once.
  ASSERT_TRUE(NewFileSettingsStore(dir / "helper.json")->Save(Settings{"1001"}));
  EXPECT_EQ((*settings->Load())->AllowedPrincipal, "1001");
  ASSERT_TRUE(settings->Remove());
  EXPECT_FALSE(*settings->Load());
}

TEST(FileStores, DamagedFilesAreErrorsNotDefaults) {
  const char* badSettings[] = {"", "{", R"({"v":1,"allowedPrincipal":"1000","x":1})",
                               R"({"v":2,"allowedPrincipal":"1"})", R"({"allowedPrincipal":"1000"})"};
  for (const char* t : badSettings) EXPECT_FALSE(DecodeSettings(t)) << t;
  const char* badPlans[] = {
      "[]",
      R"({"v":1,"endpoints":[{"prefix":"nonsense"}],"allowLAN":false,"allowDNS":false,"strict":true})",
      R"({"v":1,"endpoints":[],"allowLAN":false,"allowDNS":false,"strict":true,"tunnelInterfaces":["x\" accept"]})",
      R"({"v":1,"endpoints":[],"allowLAN":false,"allowDNS":false,"strict":true,"devices":["eth0 accept"]})",
      R"({"v":1,"endpoints":[],"allowLAN":false,"allowDNS":true,"strict":true,"resolvers":["not an address"]})",
      R"({"v":1,"endpoints":[{"prefix":"192.0.2.1/32","evil":1}],"allowLAN":false,"allowDNS":false,"strict":true})",
      R"({"v":1,"unknown":1})",
  };
  for (const char* t : badPlans) EXPECT_FALSE(DecodeLockPlan(t)) << t;
}

}  // namespace
}  // namespace helperd
