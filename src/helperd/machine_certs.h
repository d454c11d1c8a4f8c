#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "certstore/certstore.h"
#include "ipc/protocol.h"
#include "ipc/tunnel_spec.h"
#include "logging/logger.h"

namespace helperd {

// The machine certificate store as callers of this service may change it.
// The store also holds certificates other software or an administrator put
// there (a domain's, a web server's); a user allowed to use the helper is
// not thereby allowed to delete those. So the service notes, in a file of
// its own, each certificate that its import added to the store, and removes
// only those. Callers serialise the calls.
class MachineCerts {
 public:
  // `record`: the file listing the thumbprints of the certificates this
  // service added, one per line.
  MachineCerts(std::shared_ptr<certstore::Stores> stores, std::filesystem::path record, logging::Logger logger);

  // Imports a client certificate with its key into "LocalMachine\My". One
  // the import added is noted; when the note cannot be written the
  // certificate goes again, as nothing could ever remove it later.
  base::Result<ipc::CertRef> Import(const ipc::MachineCertRequest& req);

  // Removes a certificate this service added, with its private key, and
  // its note. One it did not add is kept: the error carries the code
  // "cert_kept". A noted certificate that is no longer there is no error.
  base::Result<void> Remove(std::string_view thumbprint);

 private:
  base::Result<std::vector<std::string>> noted() const;
  base::Result<void> note(const std::vector<std::string>& thumbprints) const;
  base::Result<void> addNote(const std::string& thumbprint) const;

  std::shared_ptr<certstore::Stores> stores_;
  std::filesystem::path record_;
  logging::Logger log_;
};

// The thumbprint in its stored form (40 upper-case hexadecimal digits), or
// empty when the text is no SHA-1 thumbprint.
std::string normalThumbprint(std::string_view thumbprint);

}  // namespace helperd
