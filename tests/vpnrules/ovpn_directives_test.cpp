/*
 * Checks samples of the forbidden and the allowed extra directives; "UP" shows that capitals don't
 * get past the first list, and "route" is in neither.
 */
#include "vpnrules/ovpn_directives.h"

#include <gtest/gtest.h>

namespace vpnrules {
namespace {

TEST(OVPNDirectives, ForbiddenAndAllowedLists) {
  EXPECT_TRUE(isForbiddenOVPNDirective("UP"));
  EXPECT_TRUE(isForbiddenOVPNDirective("auth-user-pass-verify"));
  EXPECT_TRUE(isForbiddenOVPNDirective("client-crresponse"));
  EXPECT_FALSE(isForbiddenOVPNDirective("route"));
  EXPECT_TRUE(isAllowedOVPNExtraDirective("remote-random-hostname"));
  EXPECT_FALSE(isAllowedOVPNExtraDirective("route"));
}

}  // namespace
}  // namespace vpnrules
