#include "helperd/machine_certs.h"

#include <algorithm>
#include <system_error>

#include "base/fs.h"
#include "base/text.h"
#include "helperd/tunnels.h"

namespace helperd {

namespace {

// Far more than any machine holds; a bigger file is not ours.
constexpr std::uintmax_t kMaxRecordBytes = 1 << 20;

}  // namespace

std::string normalThumbprint(std::string_view thumbprint) {
  const auto bytes = certstore::thumbprintBytes(thumbprint);
  if (!bytes) return {};
  return certstore::upperHex(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

MachineCerts::MachineCerts(std::shared_ptr<certstore::Stores> stores, std::filesystem::path record,
                           logging::Logger logger)
    : stores_(std::move(stores)), record_(std::move(record)), log_(std::move(logger)) {}

base::Result<ipc::CertRef> MachineCerts::Import(const ipc::MachineCertRequest& req) {
  auto ref = stores_->ImportPKCS12(req.PKCS12, req.Passphrase, true);
  if (!ref) {
    // The text names what was wrong with the file or passphrase; it never
    // holds the passphrase.
    return base::fail(codedError("import_failed", base::wrap("import machine certificate", ref.error()).message()));
  }
  if (ref->Owned) {
    if (auto written = addNote(normalThumbprint(ref->Thumbprint)); !written) {
      if (auto undo = stores_->RemoveCertificate(*ref); !undo) {
        log_.error("imported machine certificate could be neither noted nor removed",
                   {logging::String("thumbprint", ref->Thumbprint), logging::Error(undo.error())});
      }
      return base::fail(base::wrap("import machine certificate", written.error()));
    }
  }
  log_.info("machine certificate imported",
            {logging::String("thumbprint", ref->Thumbprint), logging::Bool("added", ref->Owned)});
  return ipc::CertRef{ref->Store, ref->Thumbprint, ref->Subject, ref->NotAfter, ref->Owned};
}

base::Result<void> MachineCerts::Remove(std::string_view thumbprint) {
  const std::string thumb = normalThumbprint(thumbprint);
  if (thumb.empty()) return base::fail(codedError("bad_request", "invalid certificate thumbprint"));
  auto list = noted();
  if (!list) return base::fail(base::wrap("remove machine certificate", list.error()));
  const auto it = std::find(list->begin(), list->end(), thumb);
  if (it == list->end()) {
    log_.warn("machine certificate kept: this service did not add it", {logging::String("thumbprint", thumb)});
    return base::fail(
        codedError(ipc::CodeCertKept, "the certificate " + thumb + " was not added by the Telvix helper and is kept"));
  }
  vpnconn::CertRef ref;
  ref.Store = std::string(certstore::StoreMachineMy);
  ref.Thumbprint = thumb;
  ref.Owned = true;
  if (auto r = stores_->RemoveCertificate(ref); !r) {
    return base::fail(base::wrap("remove machine certificate", r.error()));
  }
  list->erase(it);
  if (auto r = note(*list); !r) {
    // The certificate is gone; a note left behind only lets a later removal
    // of it succeed at once.
    log_.warn("removed machine certificate is still noted",
              {logging::String("thumbprint", thumb), logging::Error(r.error())});
  }
  log_.info("machine certificate removed", {logging::String("thumbprint", thumb)});
  return base::ok();
}

base::Result<std::vector<std::string>> MachineCerts::noted() const {
  std::vector<std::string> out;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(record_, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return out;
  if (status.type() != std::filesystem::file_type::regular || std::filesystem::file_size(record_, ec) > kMaxRecordBytes)
    return base::fail("read " + base::utf8FromPath(record_) + ": not a regular file of this service");
  auto text = base::readFile(record_);
  if (!text) return base::fail(text.error());
  for (const auto& line : base::split(*text, "\n")) {
    if (auto thumb = normalThumbprint(base::trimmed(line)); !thumb.empty()) out.push_back(std::move(thumb));
  }
  return out;
}

base::Result<void> MachineCerts::addNote(const std::string& thumbprint) const {
  auto list = noted();
  if (!list) return base::fail(list.error());
  if (std::find(list->begin(), list->end(), thumbprint) != list->end()) return base::ok();
  list->push_back(thumbprint);
  return note(*list);
}

base::Result<void> MachineCerts::note(const std::vector<std::string>& thumbprints) const {
  std::string text;
  for (const auto& t : thumbprints) text += t + "\n";
  std::error_code ec;
  if (record_.has_parent_path()) std::filesystem::create_directories(record_.parent_path(), ec);
  return base::writeFileAtomic(record_, text, {.mode = 0600, .what = "write the helper's machine certificate list"});
}

}  // namespace helperd
