#pragma once

#include <string>

// Keys and PEM blocks of the forms a tunnel definition accepts.
namespace ipc::testing {

const std::string kKey = std::string(43, 'A') + "=";    // 32 zero bytes
const std::string kKey2 = std::string(42, 'B') + "A=";  // another 32 bytes

const std::string kCA = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmg\n-----END CERTIFICATE-----";
const std::string kCert = "-----BEGIN CERTIFICATE-----\nMIIBtDCCAVqg\n-----END CERTIFICATE-----";
const std::string kClientKey = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMG\n-----END PRIVATE KEY-----";
const std::string kTLSKey =
    "#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\n6acef03f62675b4b\n"
    "-----END OpenVPN Static key V1-----";

}  // namespace ipc::testing
