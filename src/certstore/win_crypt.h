#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "certstore/certstore.h"

namespace certstore {

// The CryptoAPI (crypt32) and CNG key storage (ncrypt) calls the Windows
// stores make, one method per call. Handles are opaque here; whoever gets
// one releases it (the stores do so through RAII holders on every path).
class WinCrypt {
 public:
  using Store = void*;
  using Cert = const void*;
  using NCryptHandle = std::uintptr_t;

  // CRYPT_KEY_PROV_INFO: where a certificate's private key lives.
  struct KeyProvInfo {
    std::u16string Container;
    std::u16string Provider;
    std::uint32_t ProvType = 0;  // 0: a CNG key
    std::uint32_t Flags = 0;
    std::uint32_t KeySpec = 0;
  };
  // What the stores show of a certificate besides its hash.
  struct CertInfo {
    std::string Subject;  // RFC 4514, most specific part first
    base::Time NotAfter;  // UTC
  };

  virtual ~WinCrypt() = default;

  // CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, name).
  virtual base::Result<Store> OpenSystemStore(std::uint32_t location, const std::u16string& name) = 0;
  virtual void CloseStore(Store store) = 0;
  // PFXImportCertStore; a temporary in-memory store.
  virtual base::Result<Store> PFXImport(std::string_view pfx, const std::u16string& password, std::uint32_t flags) = 0;
  // CertEnumCertificatesInStore: the certificate after `prev` (nullptr: the
  // first), releasing `prev`; nullptr at the end.
  virtual Cert EnumCertificates(Store store, Cert prev) = 0;
  virtual void FreeCertificate(Cert cert) = 0;
  // CertFindCertificateInStore with CERT_FIND_SHA1_HASH; nullptr when absent.
  virtual Cert FindBySHA1(Store store, const std::vector<std::uint8_t>& hash) = 0;
  // CertAddCertificateContextToStore without taking the added copy.
  virtual base::Result<void> AddCertificate(Store store, Cert cert, std::uint32_t disposition) = 0;
  // CertDeleteCertificateFromStore, which releases `cert` whatever happens.
  virtual base::Result<void> DeleteCertificate(Cert cert) = 0;
  // CertControlStore(CERT_STORE_CTRL_COMMIT): writes a store's changes to
  // where it keeps them now rather than when the last handle closes.
  virtual base::Result<void> CommitStore(Store store) = 0;
  // CertCreateCertificateContext with X509_ASN_ENCODING | PKCS_7_ASN_ENCODING.
  virtual base::Result<Cert> CreateCertificate(std::string_view der) = 0;
  virtual std::string Encoded(Cert cert) = 0;
  // The SHA-1 of the encoding (CERT_SHA1_HASH_PROP_ID), 20 bytes.
  virtual std::string SHA1(Cert cert) = 0;
  // Subject and end of validity from the certificate's decoded info.
  virtual base::Result<CertInfo> Describe(Cert cert) = 0;
  // CertGetCertificateContextProperty(CERT_KEY_PROV_INFO_PROP_ID): present
  // with a non-zero size.
  virtual bool HasKeyProvInfo(Cert cert) = 0;
  virtual std::optional<KeyProvInfo> GetKeyProvInfo(Cert cert) = 0;
  // CryptAcquireContextW(container, provider, type, flags); with
  // CRYPT_DELETEKEYSET in `flags` it deletes the key container.
  virtual base::Result<void> AcquireContext(const KeyProvInfo& key, std::uint32_t flags) = 0;
  virtual base::Result<NCryptHandle> NCryptOpenStorageProvider(const std::u16string& provider) = 0;
  virtual base::Result<NCryptHandle> NCryptOpenKey(NCryptHandle provider, const std::u16string& name,
                                                   std::uint32_t keySpec, std::uint32_t flags) = 0;
  // NCryptDeleteKey, which releases the key handle when it succeeds.
  virtual base::Result<void> NCryptDeleteKey(NCryptHandle key) = 0;
  virtual void NCryptFreeObject(NCryptHandle handle) = 0;
};

// The real calls (Windows only).
std::shared_ptr<WinCrypt> NewWinCrypt();

// The system certificate stores over these calls.
std::shared_ptr<Stores> NewWindowsStores(std::shared_ptr<WinCrypt> api);

// Flags and values of the calls above.
namespace wincrypt {
inline constexpr std::uint32_t SystemStoreCurrentUser = 0x10000;   // CERT_SYSTEM_STORE_CURRENT_USER
inline constexpr std::uint32_t SystemStoreLocalMachine = 0x20000;  // CERT_SYSTEM_STORE_LOCAL_MACHINE
inline constexpr std::uint32_t AddNew = 1;                         // CERT_STORE_ADD_NEW
inline constexpr std::uint32_t AddReplaceExisting = 3;             // CERT_STORE_ADD_REPLACE_EXISTING
inline constexpr std::uint32_t UserKeyset = 0x1000;                // CRYPT_USER_KEYSET
inline constexpr std::uint32_t MachineKeyset = 0x20;               // CRYPT_MACHINE_KEYSET
inline constexpr std::uint32_t DeleteKeyset = 0x10;                // CRYPT_DELETEKEYSET
inline constexpr std::uint32_t NCryptMachineKey = 0x20;            // NCRYPT_MACHINE_KEY_FLAG
}  // namespace wincrypt

}  // namespace certstore
