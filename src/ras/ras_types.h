/*
 * Defines the RAS result codes, flag bits and fixed records that the phonebook code exchanges with
 * a RasApi. Each top-level record starts with dwSize, which tells RAS the layout the caller uses.
 * For entries and dial parameters a list of sizes is tried in order until RAS accepts one, so a
 * single struct serves several layouts that are prefixes of one another. The static_asserts pin
 * sizes and offsets, because a shifted member would make RAS read the wrong field without any
 * error.
 */
#pragma once

// Our own declarations of the Remote Access Service records, so that the
// sizes we announce do not depend on which Windows version the SDK headers
// target. They hold plain 32-bit words and UTF-16 units, so the code that
// fills and reads them is the same on every platform and can be tested
// against a fake RAS API anywhere.

#include <cstddef>
#include <cstdint>

namespace ras {

// Result codes the program tells apart.
inline constexpr std::uint32_t Success = 0;
// Not final for the caller: RAS reports the size it needs, and the call is repeated with a larger
// buffer.
inline constexpr std::uint32_t ErrorBufferTooSmall = 603;
inline constexpr std::uint32_t ErrorPortNotFound = 615;
inline constexpr std::uint32_t ErrorCannotFindPhonebookEntry = 623;
// RAS does not accept the announced dwSize; the phonebook code answers by trying the next size in
// the list.
inline constexpr std::uint32_t ErrorInvalidSize = 632;

// Both codes count as "no such entry": lookups report absence, deletes succeed and dials give
// ErrNotProvisioned. A code added here changes all three.
inline constexpr bool isMissingEntry(std::uint32_t code) {
  return code == ErrorPortNotFound || code == ErrorCannotFindPhonebookEntry;
}

// dwfOptions bits.
inline constexpr std::uint32_t EO_RemoteDefaultGateway = 0x00000010;
inline constexpr std::uint32_t EO_ModemLights = 0x00000100;
inline constexpr std::uint32_t EO_RequireEncryptedPw = 0x00000400;
inline constexpr std::uint32_t EO_RequireMsEncryptedPw = 0x00000800;
inline constexpr std::uint32_t EO_RequireDataEncryption = 0x00001000;
inline constexpr std::uint32_t EO_RequireEAP = 0x00020000;
inline constexpr std::uint32_t EO_RequirePAP = 0x00040000;
inline constexpr std::uint32_t EO_RequireCHAP = 0x08000000;
inline constexpr std::uint32_t EO_RequireMsCHAP2 = 0x20000000;
inline constexpr std::uint32_t EO_PreviewUserPw = 0x01000000;
inline constexpr std::uint32_t EO_ShowDialingProgress = 0x04000000;

// dwfOptions2 bits.
inline constexpr std::uint32_t EO2_DontNegotiateMultilink = 0x00000004;
inline constexpr std::uint32_t EO2_UsePreSharedKey = 0x00000010;
inline constexpr std::uint32_t EO2_IPv6RemoteDefaultGateway = 0x00002000;

// Bits that combine: IPv4 and IPv6 together are 0x4 | 0x8 = 0xC.
inline constexpr std::uint32_t NP_Ip = 0x4;
inline constexpr std::uint32_t NP_Ipv6 = 0x8;
inline constexpr std::uint32_t FP_Ppp = 1;
// A value for dwType, unlike the two ET_ constants after it, which belong in dwEncryptionType.
inline constexpr std::uint32_t ET_Vpn = 2;
inline constexpr std::uint32_t ET_Require = 1;  // encryption types
inline constexpr std::uint32_t ET_Optional = 3;
// Strategies are plain numbers, not bits, so they must not be combined with |.
inline constexpr std::uint32_t VS_L2tpOnly = 3;
inline constexpr std::uint32_t VS_SstpOnly = 5;
inline constexpr std::uint32_t EapTLS = 13;

// Credential masks.
inline constexpr std::uint32_t CM_UserName = 0x1;
inline constexpr std::uint32_t CM_Password = 0x2;
// The key itself is carried in szPassword, as there is no separate member for it.
inline constexpr std::uint32_t CM_PreSharedKey = 0x10;

// Counts the terminator, so a path has at most 259 units and its array takes 520 bytes.
inline constexpr std::size_t MaxPath = 260;

// Bytes rather than words, so the address itself adds no alignment padding inside EntryW.
struct Ipv6Addr {
  std::uint8_t bytes[16];
};

struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};

// RASENTRYW up to dwDisableIKEv2Fragmentation (the Windows 8 layout).
struct EntryW {
  std::uint32_t dwSize;
  std::uint32_t dwfOptions;
  std::uint32_t dwCountryID;
  std::uint32_t dwCountryCode;
  char16_t szAreaCode[11];
  // Like the other text arrays it includes the terminator: a server of up to 128 UTF-16 units
  // fits, and a longer one is refused by copyUTF16.
  char16_t szLocalPhoneNumber[129];
  std::uint32_t dwAlternateOffset;
  std::uint32_t ipaddr;
  std::uint32_t ipaddrDns;
  std::uint32_t ipaddrDnsAlt;
  std::uint32_t ipaddrWins;
  std::uint32_t ipaddrWinsAlt;
  std::uint32_t dwFrameSize;
  std::uint32_t dwfNetProtocols;
  std::uint32_t dwFramingProtocol;
  char16_t szScript[MaxPath];
  char16_t szAutodialDll[MaxPath];
  char16_t szAutodialFunc[MaxPath];
  char16_t szDeviceType[17];
  char16_t szDeviceName[129];
  char16_t szX25PadType[33];
  char16_t szX25Address[201];
  char16_t szX25Facilities[201];
  char16_t szX25UserData[201];
  std::uint32_t dwChannels;
  std::uint32_t dwReserved1;
  std::uint32_t dwReserved2;
  std::uint32_t dwSubEntries;
  std::uint32_t dwDialMode;
  std::uint32_t dwDialExtraPercent;
  std::uint32_t dwDialExtraSampleSeconds;
  std::uint32_t dwHangUpExtraPercent;
  std::uint32_t dwHangUpExtraSampleSeconds;
  std::uint32_t dwIdleDisconnectSeconds;
  std::uint32_t dwType;
  std::uint32_t dwEncryptionType;
  std::uint32_t dwCustomAuthKey;
  Guid guidId;
  char16_t szCustomDialDll[MaxPath];
  std::uint32_t dwVpnStrategy;
  std::uint32_t dwfOptions2;
  std::uint32_t dwfOptions3;
  char16_t szDnsSuffix[256];
  std::uint32_t dwTcpWindowSize;
  char16_t szPrerequisitePbk[MaxPath];
  char16_t szPrerequisiteEntry[257];
  // The text before it ends at offset 5606, so two padding bytes put this at 5608. The shortest
  // announced layout, 5616 bytes, ends after dwRedialPause.
  std::uint32_t dwRedialCount;
  std::uint32_t dwRedialPause;
  Ipv6Addr ipv6addrDns;
  Ipv6Addr ipv6addrDnsAlt;
  std::uint32_t dwIPv4InterfaceMetric;
  std::uint32_t dwIPv6InterfaceMetric;
  Ipv6Addr ipv6addr;
  std::uint32_t dwIPv6PrefixLength;
  std::uint32_t dwNetworkOutageTime;
  char16_t szIDi[257];
  char16_t szIDr[257];
  std::uint32_t fIsImsConfig;
  std::uint32_t IdiType;
  std::uint32_t IdrType;
  std::uint32_t dwDisableIKEv2Fragmentation;
};
// The full struct is also the largest value in EntrySizes. Adding a member changes this size, so
// the list has to be revised along with it.
static_assert(sizeof(EntryW) == 6724);
static_assert(offsetof(EntryW, szLocalPhoneNumber) == 38);
static_assert(offsetof(EntryW, szDeviceType) == 1892);
static_assert(offsetof(EntryW, szDeviceName) == 1926);
static_assert(offsetof(EntryW, dwType) == 3496);
static_assert(offsetof(EntryW, dwVpnStrategy) == 4044);
static_assert(offsetof(EntryW, dwfOptions2) == 4048);
// The end of this member is an announced size: a 5656-byte record stops here, and a 5680-byte one
// stops after dwNetworkOutageTime.
static_assert(offsetof(EntryW, dwIPv6InterfaceMetric) + 4 == 5656);
static_assert(offsetof(EntryW, dwNetworkOutageTime) + 4 == 5680);

// Sizes announced in dwSize, newest layout first.
inline constexpr std::uint32_t EntrySizes[] = {6724, 5680, 5656, 5616};

// 4 + 34 + 258 = 296 bytes without padding. EnumDevices fills an array of these, so the size is
// also the distance between records.
struct DevInfoW {
  std::uint32_t dwSize;
  char16_t szDeviceType[17];
  char16_t szDeviceName[129];
};
static_assert(sizeof(DevInfoW) == 296);

// 8 + 514 + 514 + 32 = 1068 bytes; this record is announced in one size only.
struct CredentialsW {
  std::uint32_t dwSize;
  std::uint32_t dwMask;
  char16_t szUserName[257];
  char16_t szPassword[257];
  char16_t szDomain[16];
};
static_assert(sizeof(CredentialsW) == 1068);

// RASDIALPARAMSW with room behind dwSubEntry for the longer Windows versions
// of the record (callback id, interface index, encrypted password pointer).
struct DialParamsW {
  std::uint32_t dwSize;
  char16_t szEntryName[257];
  char16_t szPhoneNumber[129];
  char16_t szCallbackNumber[129];
  char16_t szUserName[257];
  char16_t szPassword[257];
  char16_t szDomain[16];
  // The texts end at offset 2094 and padding moves this to 2096. The 2096-byte layout therefore
  // stops just before it, while 2108 and 2112 include it and the first two or three words of
  // extra.
  std::uint32_t dwSubEntry;
  std::uint32_t extra[6];
};
// RAS may touch as many bytes as dwSize announces, so the struct must be at least as large as the
// largest entry of DialParamsSizes.
static_assert(sizeof(DialParamsW) >= 2112);

inline constexpr std::uint32_t DialParamsSizes[] = {2108, 2112, 2096};

}  // namespace ras
