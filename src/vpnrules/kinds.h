#pragma once

#include <string_view>

// The names the connection record, the profile parsers, the helper protocol
// and the helper service share: what a field holds is only agreed on when
// every side spells it from here.
namespace vpnrules {

// The kinds of VPN a connection can be.
inline constexpr std::string_view TypeL2TP = "l2tp";
inline constexpr std::string_view TypeSSTP = "sstp";
inline constexpr std::string_view TypeOpenVPN = "openvpn";
inline constexpr std::string_view TypeWireGuard = "wireguard";

// Secret kinds, stored beside a connection (never inside it) and carried by
// a tunnel's definition to the helper.
inline constexpr std::string_view SecretPassword = "password";
inline constexpr std::string_view SecretPSK = "psk";
inline constexpr std::string_view SecretWGPrivate = "wg_private";
inline constexpr std::string_view SecretWGPSK = "wg_psk";
inline constexpr std::string_view SecretTLSKey = "tls_key";
inline constexpr std::string_view SecretOVPNClientKey = "ovpn_client_key";
inline constexpr std::string_view SecretOVPNClientCert = "ovpn_client_cert";
inline constexpr std::string_view SecretOVPNCACert = "ovpn_ca_cert";
// Every kind, in the fixed order in which secrets are loaded.
inline constexpr std::string_view AllSecretKinds[] = {
    SecretPassword, SecretPSK,           SecretWGPrivate,      SecretWGPSK,
    SecretTLSKey,   SecretOVPNClientKey, SecretOVPNClientCert, SecretOVPNCACert,
};

}  // namespace vpnrules
