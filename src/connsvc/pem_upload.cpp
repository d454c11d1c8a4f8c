// Certificate uploads of OpenVPN connections, which travel as PEM secrets.
#include "base/encoding.h"
#include "base/text.h"
#include "certstore/certstore.h"
#include "certstore/pem.h"
#include "connsvc/connsvc.h"

namespace connsvc {

namespace {

base::Error fieldError(std::string field, std::string msg) {
  vpnconn::FieldErrors fe;
  fe.add(std::move(field), std::move(msg));
  return fe.error();
}

// Tested before any parsing, so empty and oversized uploads get the same message.
bool sizeOK(std::string_view data) {
  return !data.empty() && data.size() <= certstore::MaxCertFileBytes;
}

// Room is made first so that += need not reallocate and leave key text behind in freed memory; the
// source is wiped after copying.
void appendWiped(std::string& out, std::string&& pem) {
  base::reserveWiped(out, out.size() + pem.size());
  out += pem;
  base::wipe(pem);
}

}  // namespace

base::Result<ClientPEM> splitClientPEM(std::string_view data) {
  if (!sizeOK(data)) return base::fail(fieldError("certificate", "must be a PEM file up to 1 MiB"));
  ClientPEM out;
  std::string_view rest = data;
  // decodePEM moves `rest` past each block it returns, so the loop visits the blocks in file
  // order. Other block types are skipped.
  while (auto block = certstore::decodePEM(rest, &rest)) {
    if (block->Type == "CERTIFICATE") {
      appendWiped(out.Certificate, certstore::encodePEM(*block));
    } else if (base::endsWith(block->Type, "PRIVATE KEY")) {
      // The suffix covers "RSA PRIVATE KEY" and "EC PRIVATE KEY" as well. Encryption shows either
      // in the type itself or, in the older format, in a Proc-Type header.
      if (block->Type == "ENCRYPTED PRIVATE KEY" || !block->header("Proc-Type").empty()) {
        base::wipe(block->Bytes);
        base::wipe(out.Key);
        return base::fail(fieldError(
            "certificate", "encrypted keys are not supported for OpenVPN; export the key without a passphrase"));
      }
      appendWiped(out.Key, certstore::encodePEM(*block));
    }
    base::wipe(block->Bytes);
  }
  // Both parts are required, in either order; a key found without a certificate is wiped before
  // failing.
  if (out.Certificate.empty() || out.Key.empty()) {
    base::wipe(out.Key);
    return base::fail(
        fieldError("certificate", "OpenVPN needs a PEM file with the client certificate and its private key"));
  }
  return out;
}

base::Result<std::string> certificatesPEM(std::string_view data) {
  if (!sizeOK(data)) return base::fail("must be a PEM file up to 1 MiB");
  std::string out;
  std::string_view rest = data;
  while (auto block = certstore::decodePEM(rest, &rest)) {
    // Private keys in the upload are left out of the result, but their decoded bytes are still
    // wiped.
    if (block->Type == "CERTIFICATE") out += certstore::encodePEM(*block);
    base::wipe(block->Bytes);
  }
  if (out.empty()) return base::fail("no PEM certificate found");
  return out;
}

}  // namespace connsvc
