// The real rasapi32 binding. Under Wine RAS is a stub (reads answer success
// with an untouched record, dials fail with code 1 and no message), so these
// runs cover loading the library and the error paths; on Windows the entry
// used here does not exist.

#include <gtest/gtest.h>

#include "base/text.h"
#include "ras/ras_api.h"
#include "ras/ras_phonebook.h"
#include "vpnconn/errors.h"

namespace ras {
namespace {

const std::string kMissing = "Telvix test entry 5c1d that does not exist";

bool isRasFailure(const base::Error& err, std::string_view step) {
  return base::startsWith(err.message(), std::string(step) + ": RAS error ") && err.as<RasError>() != nullptr;
}

TEST(SystemRasApi, AnswersForAMissingEntryWithoutFaking) {
  RasPhonebook pb(NewPlatformRasApi(), "");

  auto got = pb.GetEntry(kMissing);
  if (got) {
    // Not found, or the stub's success with nothing filled in.
    EXPECT_TRUE(!got->Exists || got->Spec == RASEntrySpec{});
  } else {
    EXPECT_TRUE(isRasFailure(got.error(), "read Windows VPN entry")) << got.error().message();
  }

  auto deleted = pb.DeleteEntry(kMissing);
  if (!deleted) {
    EXPECT_TRUE(isRasFailure(deleted.error(), "delete Windows VPN entry")) << deleted.error().message();
  }

  EXPECT_FALSE(pb.FindDevice("L2TP").empty());

  const base::Error code = rasError(*NewPlatformRasApi(), 632);
  EXPECT_TRUE(base::startsWith(code.message(), "RAS error 632")) << code.message();
}

TEST(SystemRasApi, DialingAMissingEntryFails) {
  RasPhonebook pb(NewPlatformRasApi(), "");
  auto ctx = base::Context::background().withTimeout(std::chrono::seconds(30));
  auto dialed = pb.Dial(ctx, kMissing, "", "");
  ASSERT_FALSE(dialed);
  EXPECT_TRUE(dialed.error().is(vpnconn::ErrNotProvisioned) ||
              isRasFailure(dialed.error(), "read saved Windows VPN credentials") ||
              isRasFailure(dialed.error(), "dial Windows VPN entry"))
      << dialed.error().message();

  auto withPassword = pb.Dial(ctx, kMissing, "user", "password");
  ASSERT_FALSE(withPassword);
  EXPECT_TRUE(withPassword.error().is(vpnconn::ErrNotProvisioned) ||
              isRasFailure(withPassword.error(), "dial Windows VPN entry"))
      << withPassword.error().message();
}

}  // namespace
}  // namespace ras
