#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vpnconn/connection.h"

namespace ras {

// The phonebook entry settings Telvix controls: built from a connection by
// BuildRASEntry and read back from the phonebook to compare.
struct RASEntrySpec {
  std::string Server;         // szLocalPhoneNumber
  std::string DeviceType;     // szDeviceType
  std::string DeviceKeyword;  // "L2TP" or "SSTP": picks szDeviceName
  std::uint32_t Options = 0;  // dwfOptions
  std::uint32_t Options2 = 0;
  std::uint32_t NetProtocols = 0;
  std::uint32_t FramingProtocol = 0;
  std::uint32_t EntryType = 0;
  std::uint32_t EncryptionType = 0;
  std::uint32_t CustomAuthKey = 0;
  std::uint32_t VpnStrategy = 0;
  bool UsePSK = false;  // the pre-shared-key bit of Options2

  bool operator==(const RASEntrySpec&) const = default;
};

// The entry a connection of type "l2tp" or "sstp" becomes.
base::Result<RASEntrySpec> BuildRASEntry(const vpnconn::Connection& c);

// True when a stored entry still matches the built one in every setting the
// definition decides (server, options, pre-shared key use, encryption,
// authentication protocol and VPN strategy).
bool rasEntryUpToDate(const RASEntrySpec& stored, const RASEntrySpec& built);

// Writes `text` as null-terminated UTF-16 into a fixed RAS buffer. A text
// with NUL or one that does not fit is a FieldErrors on `field`; the buffer
// is cleared when the text does not fit. Intermediate copies are wiped, so
// this is also how secrets reach RAS records.
base::Result<void> copyUTF16(std::span<char16_t> dest, std::string_view text, std::string_view field);

// The text of a null-terminated UTF-16 buffer.
std::string textFromUTF16(std::span<const char16_t> src);

}  // namespace ras
