#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vpnconn/connection.h"

namespace certstore {

// Removal of a certificate that was in its store before Telvix added it:
// such a certificate is kept, and callers treat this as a normal outcome.
extern const base::Error ErrCertKept;

// The stores certificates go to. The names are what CertRef::Store holds.
inline constexpr std::string_view StoreUserMy = "CurrentUser\\My";      // client certificates of the user
inline constexpr std::string_view StoreMachineMy = "LocalMachine\\My";  // machine certificates (the helper's)
inline constexpr std::string_view StoreUserRoot = "CurrentUser\\Root";  // CA certificates

// A certificate file holds 1 byte to 1 MiB.
inline constexpr std::size_t MaxCertFileBytes = 1048576;

// The certificate stores of this platform.
class Stores {
 public:
  virtual ~Stores() = default;
  // A client certificate with its private key from a PKCS #12 file, into the
  // user's store (or the machine store with `machine`). Owned is true only
  // when the certificate was not in the store before.
  virtual base::Result<vpnconn::CertRef> ImportPKCS12(std::string_view pkcs12, std::string_view passphrase,
                                                      bool machine) = 0;
  // A CA certificate (PEM or DER; the first certificate of a PEM file).
  virtual base::Result<vpnconn::CertRef> ImportCACertificate(std::string_view data) = 0;
  // Removes a certificate Telvix added (with its private key); ErrCertKept
  // for one it did not add. An absent certificate is no error.
  virtual base::Result<void> RemoveCertificate(const vpnconn::CertRef& ref) = 0;
};

// Windows: the system certificate stores through CryptoAPI and CNG. Linux:
// owner-only folders under the XDG data home through OpenSSL.
std::shared_ptr<Stores> NewPlatformStores();

// ---- Rules both platforms share ----

// A FieldErrors error with one entry.
base::Error fieldError(std::string field, std::string msg);

// "file is empty" / "file is larger than 1 MiB" on `field`, or nothing.
base::Result<void> checkFileSize(std::string_view field, std::string_view data);

// True when the text contains the opening of a PEM armour line.
bool looksLikePEM(std::string_view data);

// The 20 bytes of a thumbprint written as hexadecimal, or nullopt.
std::optional<std::vector<std::uint8_t>> thumbprintBytes(std::string_view thumbprint);

// The checks RemoveCertificate makes before it touches a store: a known
// store name, a thumbprint of 20 bytes, and Owned (else ErrCertKept).
base::Result<void> checkRemovable(const vpnconn::CertRef& ref);

// The DER of a certificate file: the first PEM block when the file has one
// (it must be a CERTIFICATE), else the bytes themselves. Fails with
// "expected a PEM CERTIFICATE block" or "file is empty"; whether the DER is
// an X.509 certificate is the platform parser's business.
base::Result<std::string> certificateDER(std::string_view data);

// Upper-case hexadecimal, the thumbprint form.
std::string upperHex(std::string_view bytes);

// One value of a distinguished name written as RFC 4514 asks: backslash
// before , + " \ < > ; a leading # or space, a trailing space; NUL as \00.
std::string escapeDNValue(std::string_view value);

}  // namespace certstore
