#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vpnrules {

// The key material an OpenVPN profile carries inline (<ca>, <cert>, <key>,
// <tls-auth>, <tls-crypt>) is written back between tags when a tunnel's
// configuration is made, and OpenVPN ends such a block at the first line
// that starts with its closing tag, whatever follows on that line. So the
// text kept for these secrets must be armour and nothing else:
// - ovpn_ca_cert, ovpn_client_cert, ovpn_client_key: one or more PEM blocks
//   ("-----BEGIN X-----", base64 lines, "-----END X-----"; the legacy
//   encryption headers of a private key are allowed before the base64),
//   nothing else but blank lines;
// - tls_key: one "-----BEGIN OpenVPN Static key V1-----" block of hex lines,
//   with only blank lines and the "#" comment lines that openvpn --genkey
//   writes around it.
// A line whose first non-blank character is "<" is refused for every kind.
// Lines may end in CR LF. The error is a phrase that follows the name of
// the block or secret: "contains a line starting with <", "must contain
// only PEM blocks", "must contain only an OpenVPN static key".
// Any other kind fails with "is not an inline OpenVPN secret".
base::Result<void> CheckOVPNInlineSecret(std::string_view kind, std::string_view text);

// The armour of an inline block as a profile file holds it: the same rule,
// except that text outside the armour (the openssl text dump or "Bag
// Attributes" lines that certificate tools write in front of a PEM block,
// comments around a static key) is passed over, as OpenVPN itself does, and
// left out of the result, which therefore passes CheckOVPNInlineSecret.
// A line starting with "<" is still refused, and so is a text without
// armour or with a broken block.
base::Result<std::string> ExtractOVPNArmour(std::string_view kind, std::string_view text);

// The problem of a text with a line whose first non-blank character is "<";
// the profile parser refuses such a line in every block, kept or dropped,
// as soon as it reads it.
inline constexpr std::string_view kInlineTagLine = "contains a line starting with <";

}  // namespace vpnrules
