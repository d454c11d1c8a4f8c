#pragma once

#include <optional>
#include <string>
#include <vector>

#include "provision/provisioner.h"
#include "support/fake_runner.h"
#include "vpnconn/connection_builders.h"

namespace provision::testing {

using vpnconn::testing::fieldsOf;
using vpnconn::testing::imported;
using vpnconn::testing::kApplied;
using vpnconn::testing::managed;

// The provisioner tests script only the runs whose output matters; every
// other run succeeds without output.
using testsupport::FakeRunner;
inline constexpr auto kOtherRunsSucceed = FakeRunner::Otherwise::Succeed;

inline base::Error exitStatus(int code) {
  return base::Error::withDetail("exit status " + std::to_string(code), base::ExitStatus{code});
}

}  // namespace provision::testing
