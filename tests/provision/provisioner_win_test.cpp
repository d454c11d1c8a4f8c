// The Windows provisioner over the real rasapi32 binding. Under Wine RAS is
// a stub (reads answer success with an untouched record, dials fail with
// code 1 and no message), so this run covers the error paths; on Windows
// the entry used here does not exist.

#include <gtest/gtest.h>

#include "base/text.h"
#include "provision/provisioner.h"
#include "provisioner_test_util.h"
#include "ras/ras_phonebook.h"

namespace provision {
namespace {

const std::string kMissing = "Telvix test entry 5c1d that does not exist";

bool isRasFailure(const base::Error& err, std::string_view step) {
  return base::startsWith(err.message(), std::string(step) + ": RAS error ") && err.as<ras::RasError>() != nullptr;
}

TEST(WindowsProvisioner, ReportsAMissingEntryOrTheRasError) {
  auto p = NewProvisioner({});
  const auto ctx = base::Context::background().withTimeout(std::chrono::seconds(30));
  vpnconn::Connection c = testing::managed(std::string(vpnconn::TypeL2TP), kMissing);
  c.ProvisionedAt = testing::kApplied;
  auto state = p->Inspect(ctx, c);
  if (state) {
    // Missing, or the stub's empty record, which differs from the definition.
    EXPECT_TRUE(state->State == "missing" || state->State == "needs_update") << state->State;
  } else {
    EXPECT_TRUE(isRasFailure(state.error(), "read Windows VPN entry")) << state.error().message();
  }
  auto connected = p->Connect(ctx, c, {{"password", "pw"}});
  ASSERT_FALSE(connected);
  if (connected.error().is(vpnconn::ErrNotProvisioned)) {
    EXPECT_TRUE(base::contains(connected.error().message(), kMissing));
  }
  // The certificate stores are wired in: a file that is no certificate is
  // the user's to correct.
  EXPECT_EQ(p->ImportCACert(ctx, "pem").error().message(), "caCertificate: not a readable X.509 certificate");
}

}  // namespace
}  // namespace provision
