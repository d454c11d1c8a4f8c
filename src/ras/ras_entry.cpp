/*
 * Translates a VPN connection into the settings of a Windows RAS entry and moves text in and out
 * of fixed UTF-16 fields. BuildRASEntry validates the connection, starts from a common template
 * and lets the L2TP or SSTP builder add its flags. rasEntryUpToDate compares such a result with a
 * stored entry. copyUTF16 and textFromUTF16 convert text for the character arrays, and copyUTF16
 * reports its failures as field errors, as BuildRASEntry does for a missing server.
 */
#include "ras/ras_entry.h"

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "base/text.h"
#include "ras/ras_types.h"
#include "vpnconn/errors.h"

namespace ras {

namespace {

base::Error fieldError(std::string_view field, std::string msg) {
  vpnconn::FieldErrors fe;
  fe.add(std::string(field), std::move(msg));
  return fe.error();
}

// Holds what both tunnel types share. The builders extend Options and Options2 with |=, because a
// plain assignment would lose the flags set here.
RASEntrySpec entryTemplate() {
  RASEntrySpec s;
  s.DeviceType = "vpn";
  s.Options = ras::EO_RemoteDefaultGateway | ras::EO_ModemLights | ras::EO_PreviewUserPw | ras::EO_ShowDialingProgress;
  s.Options2 = ras::EO2_DontNegotiateMultilink | ras::EO2_IPv6RemoteDefaultGateway;
  s.NetProtocols = ras::NP_Ip | ras::NP_Ipv6;
  s.FramingProtocol = ras::FP_Ppp;
  s.EntryType = ras::ET_Vpn;
  return s;
}

constexpr std::uint32_t kMsChapV2 = ras::EO_RequireMsCHAP2 | ras::EO_RequireMsEncryptedPw | ras::EO_RequireEncryptedPw;

// A connection without L2TP options gets the default ones. An empty MachineAuth counts as "psk",
// which sets UsePSK and the matching Options2 bit together; the key itself is not part of what is
// set here.
void buildL2TP(const vpnconn::Connection& c, RASEntrySpec& s) {
  const vpnconn::L2TPOptions opts = c.L2TP.value_or(vpnconn::L2TPOptions{});
  s.DeviceKeyword = "L2TP";
  s.VpnStrategy = ras::VS_L2tpOnly;
  if (opts.MachineAuth.empty() || opts.MachineAuth == "psk") {
    s.UsePSK = true;
    s.Options2 |= ras::EO2_UsePreSharedKey;
  }
  // The configured port is not used: L2TP always runs on UDP 1701.
  if (opts.UserAuth == "pap") {
    // PAP sends the password unencrypted, so EO_RequireEncryptedPw must stay out of this branch.
    // An empty or unknown UserAuth falls through to MS-CHAP v2.
    s.Options |= ras::EO_RequirePAP;
  } else if (opts.UserAuth == "chap") {
    s.Options |= ras::EO_RequireCHAP | ras::EO_RequireEncryptedPw;
  } else {
    s.Options |= kMsChapV2;
  }
  s.EncryptionType = ras::ET_Optional;
  if (opts.RequireEncryption) {
    s.EncryptionType = ras::ET_Require;
    s.Options |= ras::EO_RequireDataEncryption;
  }
}

void buildSSTP(const vpnconn::Connection& c, RASEntrySpec& s) {
  const std::string userAuth = c.SSTP ? c.SSTP->UserAuth : std::string();
  s.DeviceKeyword = "SSTP";
  s.VpnStrategy = ras::VS_SstpOnly;
  const std::uint16_t port = c.Port == 0 ? 443 : c.Port;
  // Port 0 means 443, and 443 leaves the server text as it is. Port 8443 on "host" gives
  // "host:8443"; an IPv6 address gets brackets first, so that its own colons stay distinct from
  // the one before the port.
  if (port != 443) {
    const std::string host = c.Server.find(':') != std::string::npos ? "[" + c.Server + "]" : c.Server;
    s.Server = host + ":" + std::to_string(port);
  }
  if (userAuth == "eap-tls") {
    s.Options |= ras::EO_RequireEAP;
    s.CustomAuthKey = ras::EapTLS;
  } else {
    s.Options |= kMsChapV2;
  }
  s.EncryptionType = ras::ET_Require;
  s.Options |= ras::EO_RequireDataEncryption;
}

}  // namespace

base::Result<RASEntrySpec> BuildRASEntry(const vpnconn::Connection& c) {
  if (auto v = c.Validate(); !v) return base::fail(v.error());
  if (c.Server.empty()) return base::fail(fieldError("server", "is required"));
  RASEntrySpec s = entryTemplate();
  // Must come before the builders, since buildSSTP may replace Server with a form that includes
  // the port.
  s.Server = c.Server;
  if (c.Type == vpnconn::TypeL2TP) {
    buildL2TP(c, s);
  } else if (c.Type == vpnconn::TypeSSTP) {
    buildSSTP(c, s);
  } else {
    return base::fail(base::Error::wrapping(
        vpnconn::ErrUnsupported.message() + ": RAS entries support L2TP and SSTP only", vpnconn::ErrUnsupported));
  }
  return s;
}

// Options2, NetProtocols, FramingProtocol and the device and entry types are not compared, so a
// difference in those alone still counts as up to date.
bool rasEntryUpToDate(const RASEntrySpec& stored, const RASEntrySpec& built) {
  return stored.Server == built.Server && stored.Options == built.Options && stored.UsePSK == built.UsePSK &&
         stored.EncryptionType == built.EncryptionType && stored.CustomAuthKey == built.CustomAuthKey &&
         stored.VpnStrategy == built.VpnStrategy;
}

// An embedded null is refused because Windows would read the text as ending there; `dest` is then
// left as it was.
base::Result<void> copyUTF16(std::span<char16_t> dest, std::string_view text, std::string_view field) {
  if (text.find('\0') != std::string_view::npos) return base::fail(fieldError(field, "contains invalid characters"));
  std::u16string units = base::utf16FromUTF8(text);
  // The terminator needs a place too: an array of 257 units takes 256. Characters outside the
  // basic plane use two units.
  if (units.size() + 1 > dest.size()) {
    // Clears both the converted copy and the destination, so neither a secret nor an older value
    // stays behind on this failure.
    base::wipe(units);
    base::wipe(dest.data(), dest.size_bytes());
    return base::fail(
        fieldError(field, "is too long for Windows (max " + std::to_string(dest.size() - 1) + " characters)"));
  }
  std::copy(units.begin(), units.end(), dest.begin());
  dest[units.size()] = u'\0';
  base::wipe(units);
  return base::ok();
}

// Stops at the first null, or at the end of the span if there is none, so a completely filled
// array is not read past its end.
std::string textFromUTF16(std::span<const char16_t> src) {
  const auto end = std::find(src.begin(), src.end(), u'\0');
  return base::utf8FromUTF16(std::u16string_view(src.data(), static_cast<std::size_t>(end - src.begin())));
}

}  // namespace ras
