#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ras/ras_phonebook.h"
#include "support/fake_ras_api.h"

namespace ras::testing {

// A phonebook over the fake RAS, with the waits between dial attempts
// recorded instead of slept.
struct PhonebookFixture {
  std::shared_ptr<testsupport::FakeRasApi> api = std::make_shared<testsupport::FakeRasApi>();
  std::vector<base::Duration> sleeps;
  std::shared_ptr<RasPhonebook> pb = std::make_shared<RasPhonebook>(
      api, "", RasPhonebook::Hooks{[this](base::Duration d) { sleeps.push_back(d); }, nullptr});

  PhonebookFixture() { api->messages[632] = u"  The structure size is incorrect.\r\n"; }

  RASEntrySpec specOf(const vpnconn::Connection& c) {
    auto s = BuildRASEntry(c);
    EXPECT_TRUE(s) << s.error().message();
    return *s;
  }
};

}  // namespace ras::testing
