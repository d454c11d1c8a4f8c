#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "support/fake_helperd.h"

namespace helperd::testing {

// A client that sends a lock request and hangs up while its host names are
// still being looked up has given up on it: the lookups end at once and
// nothing is put in force later. Served on `listener` to the allowed `user`;
// `connect` opens a connection, sends the request line over it and returns
// what hangs it up (empty when the connection failed).
inline void ExpectHangUpAbandonsLock(std::unique_ptr<Listener> listener, const std::string& user,
                                     const std::function<std::function<void()>(const std::string&)>& connect) {
  using namespace std::chrono_literals;
  base::Event looking, cancelled;
  LockOptions opts;
  opts.lookup = [&](const base::Context& c, std::string_view,
                    std::string_view) -> base::Result<std::vector<netlock::IPBytes>> {
    looking.set();
    c.wait();
    cancelled.set();
    return base::fail("lookup ended");
  };
  ServedHelper helper(opts);
  helper.settings->value = Settings{user};
  helper.serve(std::move(listener), 5s);
  const std::function<void()> hangUp =
      connect(R"({"v":1,"op":"lock","policy":{"endpoints":[{"host":"vpn.example.com","port":1194}],)"
              R"("allowLAN":false,"allowDNS":false,"strict":false}})"
              "\n");
  ASSERT_TRUE(hangUp) << "the client could not connect and send its request";
  ASSERT_TRUE(looking.waitFor(5s));
  hangUp();
  EXPECT_TRUE(cancelled.waitFor(2s)) << "the lookups went on after the client left";
  // Once the server has stopped, the abandoned request has run to its end.
  helper.stop();
  std::lock_guard lock(helper.firewall->mu);
  EXPECT_TRUE(helper.firewall->applied.empty()) << "an abandoned lock was put in force";
}

}  // namespace helperd::testing
