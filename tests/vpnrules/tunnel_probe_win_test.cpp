// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <gtest/gtest.h>

#include "base/win.h"
#include "vpnrules/tunnel_probe.h"

namespace {

// An adapter the system has, by its alias.
std::string someAdapterAlias() {
  PMIB_IF_TABLE2 table = nullptr;
  if (GetIfTable2(&table) != NO_ERROR) return {};
  std::string alias;
  for (ULONG i = 0; i < table->NumEntries && alias.empty(); ++i) alias = base::win::utf8(table->Table[i].Alias);
  FreeMibTable(table);
  return alias;
}

// The counters are read by alias, as the tunnel's adapter is named; an
// adapter that is gone is no tunnel rather than a failed check.
TEST(AdapterCounters, ReadByAliasAndNoneForAMissingAdapter) {
  const std::string alias = someAdapterAlias();
  ASSERT_FALSE(alias.empty()) << "the system lists no adapter";
  auto c = vpnrules::readInterfaceCounters(alias);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->has_value()) << alias;

  auto missing = vpnrules::readInterfaceCounters("no such adapter 7f3a");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->has_value());
  auto probe = vpnrules::probeTunnel("no such adapter 7f3a");
  ASSERT_FALSE(probe);
  EXPECT_NE(probe.error().message().find("no such adapter 7f3a"), std::string::npos) << probe.error().message();
}

}  // namespace
