#pragma once

#include <filesystem>
#include <optional>

#include "certstore/certstore.h"

namespace certstore {

// The Linux stores: one owner-only folder per store, each certificate kept
// as "<thumbprint>.crt" (PEM) with its private key, if any, beside it as
// "<thumbprint>.key" (unencrypted PKCS #8 PEM, owner-only) so that OpenVPN
// and NetworkManager can use both by path. CA certificates stay in Telvix's
// own folder and are never added to the system's trust.
class FolderStores final : public Stores {
 public:
  // "CurrentUser\My" and "CurrentUser\Root" live under `userRoot`,
  // "LocalMachine\My" (the helper service's) under `machineRoot`.
  FolderStores(std::filesystem::path userRoot, std::filesystem::path machineRoot);

  base::Result<vpnconn::CertRef> ImportPKCS12(std::string_view pkcs12, std::string_view passphrase,
                                              bool machine) override;
  base::Result<vpnconn::CertRef> ImportCACertificate(std::string_view data) override;
  base::Result<void> RemoveCertificate(const vpnconn::CertRef& ref) override;

  struct Files {
    std::filesystem::path certificate;
    std::filesystem::path key;  // empty for a certificate without a key file
  };
  // Where a stored certificate's files are; nullopt when the reference names
  // no known store, has no valid thumbprint, or the certificate is absent.
  std::optional<Files> FilesFor(const vpnconn::CertRef& ref) const;

  // The folder of a store name, or empty for an unknown name.
  std::filesystem::path folderOf(std::string_view store) const;

 private:
  std::filesystem::path userRoot_;
  std::filesystem::path machineRoot_;
};

// The user's certificate folder: the XDG data home + "Telvix/certificates".
std::filesystem::path DefaultUserCertDir();
// The helper service's machine store folder.
inline constexpr const char* DefaultMachineCertDir = "/var/lib/telvix/certificates";

}  // namespace certstore
