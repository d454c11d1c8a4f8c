#include <gtest/gtest.h>

// winsock2.h and windows.h must come before iphlpapi.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>

#include "monitor/adapters.h"
#include "monitor/win_error.h"

namespace {

TEST(WindowsAdapters, OverflowIsRetriedWithTheAskedSizeAtMostFourCalls) {
  std::vector<std::uint32_t> sizes;
  std::vector<std::uint32_t> flags;
  // Keeps asking for more than it was given.
  auto growing = [&](std::uint32_t family, std::uint32_t f, void*, std::uint32_t* size) -> std::uint32_t {
    EXPECT_EQ(family, 0u);
    flags.push_back(f);
    // Records the size offered on entry, before it is raised. Starting from 16384 and growing by
    // 1000 per call gives 16384, 17384, 18384 and 19384, after which listAdapters has to give up
    // with an error.
    sizes.push_back(*size);
    *size += 1000;
    return ERROR_BUFFER_OVERFLOW;
  };
  auto r = monitor::detail::listAdapters(growing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "adapter list keeps growing");
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16384, 17384, 18384, 19384}));
  EXPECT_EQ(flags[0], 0x0Eu);

  // Two adapters after one overflow.
  int calls = 0;
  auto once = [&](std::uint32_t, std::uint32_t, void* buffer, std::uint32_t* size) -> std::uint32_t {
    if (++calls == 1) {
      *size = 40000;
      return ERROR_BUFFER_OVERFLOW;
    }
    EXPECT_GE(*size, 40000u);
    auto* a = static_cast<IP_ADAPTER_ADDRESSES*>(buffer);
    // Both records sit at the start of the caller's buffer and the strings follow them in slots of
    // 32 characters, so every pointer stays inside memory the caller owns. The longest text has 23
    // characters plus its terminator and fits a slot.
    auto* b = a + 1;
    auto* text = reinterpret_cast<wchar_t*>(b + 1);
    std::wcscpy(text, L"OpenVPN Wintun");
    std::wcscpy(text + 32, L"Wintun Userspace Tunnel");
    std::wcscpy(text + 64, L"Ethernet");
    std::wcscpy(text + 96, L"Intel(R) Ethernet");
    a->FriendlyName = text;
    a->Description = text + 32;
    a->OperStatus = IfOperStatusUp;
    a->Next = b;
    b->FriendlyName = text + 64;
    b->Description = text + 96;
    b->OperStatus = IfOperStatusDown;
    // The null Next ends the list; without it the walk would run on into whatever the buffer
    // holds.
    b->Next = nullptr;
    return ERROR_SUCCESS;
  };
  auto two = monitor::detail::listAdapters(once);
  ASSERT_TRUE(two) << two.error().message();
  const std::vector<monitor::Adapter> want = {{"OpenVPN Wintun", "Wintun Userspace Tunnel", true},
                                              {"Ethernet", "Intel(R) Ethernet", false}};
  EXPECT_EQ(*two, want);

  auto denied = monitor::detail::listAdapters(
      [](std::uint32_t, std::uint32_t, void*, std::uint32_t*) -> std::uint32_t { return ERROR_ACCESS_DENIED; });
  ASSERT_FALSE(denied);
  // An error other than overflow must keep its Win32 code for callers. as() gives null for a
  // different error type, so this check has to precede the dereference.
  ASSERT_NE(denied.error().as<monitor::Win32Error>(), nullptr);
  EXPECT_EQ(denied.error().as<monitor::Win32Error>()->code, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
}

TEST(WindowsAdapters, RealListUnderTheSystem) {
  // Wine and Windows both answer with at least the loopback adapter.
  auto list = monitor::NewPlatformAdapterList()->List();
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_FALSE(list->empty());
  auto up = monitor::openVPNAdapterUp(*monitor::NewPlatformAdapterList());
  EXPECT_TRUE(up);
}

}  // namespace
