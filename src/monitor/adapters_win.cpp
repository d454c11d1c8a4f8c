// winsock2.h and windows.h must come before iphlpapi.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cwchar>
#include <vector>

#include "base/text.h"
#include "base/win.h"
#include "monitor/adapters.h"
#include "monitor/win_error.h"

namespace monitor {
namespace {

// Supplies the real GetAdaptersAddresses to listAdapters, which holds the retry logic. The lambda
// only converts between the fixed-width types of GetAdaptersCall and the Win32 ones.
class WindowsAdapterList final : public AdapterList {
 public:
  base::Result<std::vector<Adapter>> List() override {
    return detail::listAdapters([](std::uint32_t family, std::uint32_t flags, void* buffer, std::uint32_t* size) {
      ULONG n = *size;
      const ULONG code = GetAdaptersAddresses(family, flags, nullptr, static_cast<IP_ADAPTER_ADDRESSES*>(buffer), &n);
      *size = n;
      return static_cast<std::uint32_t>(code);
    });
  }
};

}  // namespace

std::shared_ptr<AdapterList> NewPlatformAdapterList() {
  static const auto list = std::make_shared<WindowsAdapterList>();
  return list;
}

namespace detail {

// Retries with the size the call asked for until the buffer fits, then walks the linked list built
// inside it.
base::Result<std::vector<Adapter>> listAdapters(const GetAdaptersCall& call) {
  constexpr std::uint32_t kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::uint32_t size = kInitialAdapterBuffer;
  // 64-bit elements give the buffer the alignment the adapter structures need.
  std::vector<std::uint64_t> words;
  for (int calls = 1;; ++calls) {
    // Rounds up to whole words: 16385 bytes become 2049 words, and the call is told 16392.
    words.assign((static_cast<std::size_t>(size) + 7) / 8, 0);
    std::uint32_t asked = static_cast<std::uint32_t>(words.size() * 8);
    const std::uint32_t code = call(AF_UNSPEC, kFlags, words.data(), &asked);
    if (code == ERROR_SUCCESS) break;
    if (code == ERROR_NO_DATA) return std::vector<Adapter>{};
    if (code != ERROR_BUFFER_OVERFLOW) return base::fail(win32Error(code));
    // Adapters can appear between calls, so a reported size may already be too small; the limit
    // ends the loop.
    if (calls >= kMaxAdapterCalls) return base::fail("adapter list keeps growing");
    size = asked;
  }
  std::vector<Adapter> out;
  // The entries live inside words, which must stay unchanged during the walk.
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(words.data()); a != nullptr; a = a->Next) {
    out.push_back({base::win::utf8(a->FriendlyName), base::win::utf8(a->Description), a->OperStatus == IfOperStatusUp});
  }
  return out;
}

}  // namespace detail
}  // namespace monitor
