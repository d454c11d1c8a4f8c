/*
 * Holds the checks and text conversions a platform store applies around its own work. An imported
 * file passes the size check and, for a CA certificate, is reduced to DER; a reference passes
 * checkRemovable before anything is deleted. Nothing here opens a store.
 */
#include "certstore/certstore.h"

#include "base/encoding.h"
#include "base/text.h"
#include "certstore/pem.h"

namespace certstore {

const base::Error ErrCertKept("the certificate was already installed before Telvix and is kept");

base::Error fieldError(std::string field, std::string msg) {
  vpnconn::FieldErrors fe;
  fe.add(std::move(field), std::move(msg));
  return fe.error();
}

base::Result<void> checkFileSize(std::string_view field, std::string_view data) {
  if (data.empty()) return base::fail(fieldError(std::string(field), "file is empty"));
  if (data.size() > MaxCertFileBytes) return base::fail(fieldError(std::string(field), "file is larger than 1 MiB"));
  return base::ok();
}

bool looksLikePEM(std::string_view data) {
  return data.find("-----BEGIN") != std::string_view::npos;
}

std::optional<std::vector<std::uint8_t>> thumbprintBytes(std::string_view thumbprint) {
  auto bytes = base::decodeHex(thumbprint);
  // 20 bytes, or 40 hexadecimal digits, is the length of a SHA-1 digest.
  if (!bytes || bytes->size() != 20) return std::nullopt;
  return bytes;
}

base::Result<void> checkRemovable(const vpnconn::CertRef& ref) {
  if (ref.Store != StoreUserMy && ref.Store != StoreMachineMy && ref.Store != StoreUserRoot) {
    return base::fail("unknown certificate store");
  }
  if (!thumbprintBytes(ref.Thumbprint)) return base::fail("invalid certificate thumbprint");
  // Ownership is tested last, so ErrCertKept is returned only for a reference that is otherwise
  // well formed.
  if (!ref.Owned) return base::fail(ErrCertKept);
  return base::ok();
}

base::Result<std::string> certificateDER(std::string_view data) {
  std::string der;
  if (auto block = decodePEM(data)) {
    if (block->Type != "CERTIFICATE") {
      // A block of another type may be a private key, so its bytes are wiped before the error is
      // returned.
      base::wipe(block->Bytes);
      return base::fail("expected a PEM CERTIFICATE block");
    }
    der = std::move(block->Bytes);
  } else {
    der = std::string(data);
  }
  if (der.empty()) return base::fail("file is empty");
  return der;
}

std::string upperHex(std::string_view bytes) {
  std::string hex = base::encodeHex(bytes);
  for (char& ch : hex) {
    if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return hex;
}

std::string escapeDNValue(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char ch = value[i];
    const bool special = ch == ',' || ch == '+' || ch == '"' || ch == '\\' || ch == '<' || ch == '>' || ch == ';';
    const bool edge = (i == 0 && (ch == '#' || ch == ' ')) || (i + 1 == value.size() && ch == ' ');
    if (ch == '\0') {
      out += "\\00";
    } else if (special || edge) {
      out.push_back('\\');
      out.push_back(ch);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace certstore
