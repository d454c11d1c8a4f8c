#include "helper/errors.h"

#include <gtest/gtest.h>

#include "ipc/protocol.h"
#include "vpnconn/errors.h"

namespace {

TEST(MapHelperError, Table) {
  const base::Error unreachable =
      base::Error::wrapping(helper::ErrHelperUnavailable.message() + ": open x: gone", helper::ErrHelperUnavailable);
  const base::Error other("something else");
  struct Case {
    const char* name;
    base::Error in;
    std::string text;
    const base::Error* wraps;  // nullptr: returned unchanged
  } cases[] = {
      {"Unreachable", unreachable, "Telvix helper is required but unavailable: Telvix helper unavailable: open x: gone",
       &vpnconn::ErrHelperRequired},
      {"Version", ipc::RemoteError{"version", "protocol version mismatch"}.error(),
       "Telvix helper is required but unavailable: helper version mismatch; update the helper",
       &vpnconn::ErrHelperRequired},
      {"Unsupported", ipc::RemoteError{"unsupported", "no WireGuard"}.error(),
       "VPN type is not supported on this operating system: no WireGuard", &vpnconn::ErrUnsupported},
      {"Unauthorized", base::wrap("lock", ipc::RemoteError{"unauthorized", "x"}.error()),
       "Telvix helper is required but unavailable: this user is not allowed to use the helper",
       &vpnconn::ErrHelperRequired},
      {"OtherCode", ipc::RemoteError{"busy", "later"}.error(), "busy: later", nullptr},
      {"NotRemote", other, "something else", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error out = helper::mapHelperError(c.in);
    EXPECT_EQ(out.message(), c.text);
    if (c.wraps != nullptr) {
      EXPECT_TRUE(base::is(out, *c.wraps));
      EXPECT_FALSE(base::is(out, helper::ErrHelperUnavailable));
      EXPECT_EQ(out.as<ipc::RemoteError>(), nullptr);
    } else {
      EXPECT_TRUE(out.sameAs(c.in));
    }
  }
}

}  // namespace
