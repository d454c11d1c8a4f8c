#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "monitor/service_manager.h"
#include "monitor/service_manager_win.h"
#include "monitor/win_error.h"

namespace {

using monitor::scm::EnumCall;

// A scripted EnumServicesStatusExW: each step says what one call answers.
struct Step {
  std::vector<std::wstring> names;  // records written when they fit
  std::uint32_t code;               // ERROR_SUCCESS, ERROR_MORE_DATA, ...
  std::uint32_t needed;             // reported bytes needed
};

struct Script {
  std::vector<Step> steps;
  std::vector<std::uint32_t> sizes;  // buffer size of every call
  std::vector<bool> aligned;

  EnumCall call() {
    return [this](std::uint8_t* buffer, std::uint32_t size, std::uint32_t* needed, std::uint32_t* returned,
                  std::uint32_t* resume) -> std::uint32_t {
      sizes.push_back(size);
      aligned.push_back(reinterpret_cast<std::uintptr_t>(buffer) % 8 == 0);
      const std::size_t i = sizes.size() - 1;
      if (i >= steps.size()) {
        ADD_FAILURE() << "too many calls";
        return ERROR_INVALID_PARAMETER;
      }
      const Step& s = steps[i];
      auto* records = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buffer);
      auto* text = reinterpret_cast<wchar_t*>(records + s.names.size());
      for (std::size_t r = 0; r < s.names.size(); ++r) {
        std::memset(&records[r], 0, sizeof records[r]);
        std::wcscpy(text, s.names[r].c_str());
        records[r].lpServiceName = text;
        records[r].lpDisplayName = text;
        text += s.names[r].size() + 1;
      }
      *returned = static_cast<std::uint32_t>(s.names.size());
      *needed = s.needed;
      *resume += static_cast<std::uint32_t>(s.names.size());
      return s.code;
    };
  }
};

TEST(ServiceList, CollectsPrefixedNamesAcrossCallsAndGrowsTheBuffer) {
  Script s;
  s.steps = {
      {{L"WireGuardTunnel$wg0", L"Spooler"}, ERROR_MORE_DATA, 70001},
      {{L"wireguardtunnel$Office", L"WireGuardTunnel$"}, ERROR_MORE_DATA, 100},
      {{L"WIREGUARDTUNNEL$Home"}, ERROR_SUCCESS, 0},
  };
  auto r = monitor::scm::listServices(s.call(), "WireGuardTunnel$");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{"wg0", "Office", "Home"}));
  // 64 KiB, then the asked size rounded up to 8 bytes, then the same buffer.
  EXPECT_EQ(s.sizes, (std::vector<std::uint32_t>{65536, 70008, 70008}));
  for (bool a : s.aligned) EXPECT_TRUE(a);
}

TEST(ServiceList, FailuresOfTheLoop) {
  {
    Script s;
    s.steps = {{{}, ERROR_MORE_DATA, 100}};
    auto r = monitor::scm::listServices(s.call(), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "enumerate services: no progress");
  }
  {
    Script s;
    s.steps = {{{}, ERROR_MORE_DATA, 0x1000001}};
    auto r = monitor::scm::listServices(s.call(), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "enumerate services: result too large");
  }
  {
    Script s;  // exactly 16 MiB is still allowed
    s.steps = {{{}, ERROR_MORE_DATA, 0x1000000}, {{L"xa"}, ERROR_SUCCESS, 0}};
    auto r = monitor::scm::listServices(s.call(), "x");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::vector<std::string>{"a"});
  }
  {
    Script s;
    s.steps = {{{}, ERROR_ACCESS_DENIED, 0}};
    auto r = monitor::scm::listServices(s.call(), "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("enumerate services: "));
    ASSERT_NE(r.error().as<monitor::Win32Error>(), nullptr);
    EXPECT_EQ(r.error().as<monitor::Win32Error>()->code, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
  }
}

// Wine runs a real service manager: these go through the actual calls.
TEST(ServiceManagerUnderTheSystem, QueryAndList) {
  const auto ctx = base::Context::background();
  auto missing = monitor::QueryService(ctx, "TelvixNoSuchService-7f3a");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, monitor::ServiceState::NotInstalled);

  auto invalid = monitor::QueryService(ctx, std::string("bad\0name", 8));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "invalid service name");

  // Every system has a few services; those found by listing can be
  // queried. A service may go between the two calls (Wine registers and
  // removes its driver hosts, "Winedevice1" and so on, as drivers load):
  // that one answers "not installed", never an error.
  auto all = monitor::ListServices(ctx, "");
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_FALSE(all->empty());
  std::string some;
  for (const std::string& name : *all) {
    auto state = monitor::QueryService(ctx, name);
    ASSERT_TRUE(state) << name << ": " << state.error().message();
    if (some.empty() && *state != monitor::ServiceState::NotInstalled) some = name;
  }
  ASSERT_FALSE(some.empty()) << "no listed service could be found again";

  // A prefix lists the rest of the names, matched ignoring case.
  const std::string prefix = some.substr(0, 2);
  std::string upper = prefix;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto byPrefix = monitor::ListServices(ctx, upper);
  ASSERT_TRUE(byPrefix) << byPrefix.error().message();
  if (some.size() > 2) {
    EXPECT_NE(std::find(byPrefix->begin(), byPrefix->end(), some.substr(2)), byPrefix->end());
  }
  auto none = monitor::ListServices(ctx, "WireGuardTunnel$");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
