// The Secret Service backend without a Secret Service: every operation fails
// with a clear error and nothing is written anywhere else.
#include <gtest/gtest.h>

#include <cstdlib>

#include "secret/secret.h"

namespace secret {
namespace {

TEST(SecretServiceKvTest, NoSessionBusMeansUnavailable) {
  // Must run before anything in this process reaches D-Bus.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/telvix-test-bus", 1);
  auto kv = osKeyring();
  auto set = kv->set("test/unavailable", "value");
  ASSERT_FALSE(set);
  EXPECT_TRUE(base::is(set.error(), ErrKeyringUnavailable)) << set.error().message();
  EXPECT_TRUE(set.error().message().starts_with("keyring is unavailable: ")) << set.error().message();
  EXPECT_TRUE(base::is(kv->get("test/unavailable").error(), ErrKeyringUnavailable));
  EXPECT_TRUE(base::is(kv->remove("test/unavailable").error(), ErrKeyringUnavailable));

  KeyringStore store;
  auto r = store.Set({"0123456789abcdef0123456789abcdef", "password"}, "value");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("store connection secret: keyring is unavailable: "));
  EXPECT_FALSE(HasPassword("VPN", "alice"));
}

}  // namespace
}  // namespace secret
