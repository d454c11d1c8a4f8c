// The Windows certificate stores. The logic holds no OS header: every
// CryptoAPI and CNG call goes through WinCrypt, so the key clean-up paths
// that Wine cannot show are exercised with a fake as well.
#include "base/encoding.h"
#include "base/text.h"
#include "certstore/win_crypt.h"

namespace certstore {

namespace {

using namespace wincrypt;

// Holders that release a handle on every way out.
class StoreHolder {
 public:
  StoreHolder(WinCrypt& api, WinCrypt::Store h) : api_(&api), h_(h) {}
  StoreHolder(StoreHolder&& o) noexcept : api_(o.api_), h_(o.h_) { o.h_ = nullptr; }
  StoreHolder(const StoreHolder&) = delete;
  StoreHolder& operator=(const StoreHolder&) = delete;
  StoreHolder& operator=(StoreHolder&&) = delete;
  ~StoreHolder() {
    if (h_ != nullptr) api_->CloseStore(h_);
  }
  WinCrypt::Store get() const { return h_; }

 private:
  WinCrypt* api_;
  WinCrypt::Store h_;
};

class CertHolder {
 public:
  CertHolder(WinCrypt& api, WinCrypt::Cert c) : api_(&api), c_(c) {}
  CertHolder(CertHolder&& o) noexcept : api_(o.api_), c_(o.c_) { o.c_ = nullptr; }
  CertHolder(const CertHolder&) = delete;
  CertHolder& operator=(const CertHolder&) = delete;
  CertHolder& operator=(CertHolder&&) = delete;
  ~CertHolder() {
    if (c_ != nullptr) api_->FreeCertificate(c_);
  }
  WinCrypt::Cert get() const { return c_; }
  explicit operator bool() const { return c_ != nullptr; }
  // Hands the certificate to a call that releases it itself.
  WinCrypt::Cert release() {
    auto c = c_;
    c_ = nullptr;
    return c;
  }

 private:
  WinCrypt* api_;
  WinCrypt::Cert c_;
};

class NCryptHolder {
 public:
  NCryptHolder(WinCrypt& api, WinCrypt::NCryptHandle h) : api_(&api), h_(h) {}
  NCryptHolder(const NCryptHolder&) = delete;
  NCryptHolder& operator=(const NCryptHolder&) = delete;
  ~NCryptHolder() {
    if (h_ != 0) api_->NCryptFreeObject(h_);
  }
  WinCrypt::NCryptHandle get() const { return h_; }
  // A successful NCryptDeleteKey released the handle already.
  void released() { h_ = 0; }

 private:
  WinCrypt* api_;
  WinCrypt::NCryptHandle h_;
};

// Wipes the UTF-16 copy of a passphrase when the import ends.
class WipedU16 {
 public:
  explicit WipedU16(std::u16string s) : s_(std::move(s)) {}
  WipedU16(const WipedU16&) = delete;
  WipedU16& operator=(const WipedU16&) = delete;
  ~WipedU16() { base::wipe(s_); }
  const std::u16string& get() const { return s_; }

 private:
  std::u16string s_;
};

const char* kCannotOpen = "the certificate could not be opened; check the file and passphrase";

base::Error noClientCertificate() {
  return fieldError("certificate", "the file contains no client certificate with a private key");
}

class WindowsStores final : public Stores {
 public:
  explicit WindowsStores(std::shared_ptr<WinCrypt> api) : api_(std::move(api)) {}

  base::Result<vpnconn::CertRef> ImportPKCS12(std::string_view pkcs12, std::string_view passphrase,
                                              bool machine) override {
    if (auto r = checkFileSize("certificate", pkcs12); !r) return base::fail(r.error());
    if (looksLikePEM(pkcs12)) {
      return base::fail(fieldError("certificate",
                                   "Windows needs a .pfx/.p12 file that contains the certificate and its private key"));
    }
    if (passphrase.find('\0') != std::string_view::npos) {
      return base::fail(fieldError("certificatePassphrase", "contains invalid characters"));
    }
    const WipedU16 password(base::utf16FromUTF8(passphrase));
    // The target store is opened first, so that the look-up below sees it as
    // it was before this import: a PFX import may persist what it imports
    // (Wine's does), and a certificate that appeared that way was not there
    // before Telvix.
    const std::string_view storeName = machine ? StoreMachineMy : StoreUserMy;
    auto target = openSystemStore(storeName);
    // No exportable flag: the imported private keys cannot be exported again.
    auto temp = api_->PFXImport(pkcs12, password.get(), machine ? MachineKeyset : UserKeyset);
    if (!temp) return base::fail(fieldError("certificatePassphrase", kCannotOpen));
    const StoreHolder tempStore(*api_, *temp);

    ImportOutcome outcome;
    base::Result<vpnconn::CertRef> ref = base::fail(noClientCertificate());
    if (target) {
      ref = importLeaf(tempStore, *target, storeName, outcome);
    } else {
      // The file's own fault comes first: the store error counts only for a
      // file that holds a client certificate.
      WinCrypt::CertInfo info;
      if (pkcs12KeyedLeaf(tempStore, info)) ref = base::fail(target.error());
    }
    // Every key the import created goes again unless it belongs to the
    // certificate now in the target store: a failed or skipped import leaves
    // no orphaned key, and other keys from the file are never kept.
    deleteUnusedKeys(tempStore, outcome, machine);
    return ref;
  }

  base::Result<vpnconn::CertRef> ImportCACertificate(std::string_view data) override {
    if (auto r = checkFileSize("caCertificate", data); !r) return base::fail(r.error());
    auto der = certificateDER(data);
    if (!der) return base::fail(fieldError("caCertificate", der.error().message()));
    auto created = api_->CreateCertificate(*der);
    if (!created) return base::fail(fieldError("caCertificate", "not a readable X.509 certificate"));
    const CertHolder cert(*api_, *created);
    auto described = api_->Describe(cert.get());
    if (!described) return base::fail(fieldError("caCertificate", "Windows could not read the certificate"));

    auto store = openSystemStore(StoreUserRoot);
    if (!store) return base::fail(store.error());
    vpnconn::CertRef ref = certRefFor(StoreUserRoot, cert.get(), *described);
    if (findCertByThumbprint(*store, ref.Thumbprint)) return ref;
    // Windows asks the user to confirm a new root certificate.
    auto added = api_->AddCertificate(store->get(), cert.get(), AddNew);
    if (added) added = api_->CommitStore(store->get());
    if (!added) {
      return base::fail(base::wrap("add CA certificate (the confirmation may have been declined)", added.error()));
    }
    ref.Owned = true;
    return ref;
  }

  base::Result<void> RemoveCertificate(const vpnconn::CertRef& ref) override {
    if (auto r = checkRemovable(ref); !r) return r;
    auto store = openSystemStore(ref.Store);
    if (!store) return base::fail(store.error());
    CertHolder cert = findCertByThumbprint(*store, ref.Thumbprint);
    if (!cert) return base::ok();
    deletePrivateKey(cert.get(), ref.Store == StoreMachineMy);
    // Changes are committed at once: a system store may otherwise keep them
    // in memory until every handle to it is gone, and apply a replacement's
    // deletion after its addition (Wine's does).
    auto r = api_->DeleteCertificate(cert.release());
    if (r) r = api_->CommitStore(store->get());
    if (!r) return base::fail(base::wrap("remove certificate from " + ref.Store, r.error()));
    return base::ok();
  }

 private:
  base::Result<StoreHolder> openSystemStore(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return base::fail("invalid certificate store name");
    std::uint32_t location = SystemStoreCurrentUser;
    std::string_view rest = name;
    if (base::startsWith(name, "CurrentUser\\")) {
      rest = name.substr(12);
    } else if (base::startsWith(name, "LocalMachine\\")) {
      location = SystemStoreLocalMachine;
      rest = name.substr(13);
    }
    auto h = api_->OpenSystemStore(location, base::utf16FromUTF8(rest));
    if (!h) return base::fail(base::wrap("open certificate store " + std::string(name), h.error()));
    return StoreHolder(*api_, *h);
  }

  CertHolder findCertByThumbprint(const StoreHolder& store, std::string_view thumbprint) {
    const auto hash = thumbprintBytes(thumbprint);
    if (!hash) return CertHolder(*api_, nullptr);
    return CertHolder(*api_, api_->FindBySHA1(store.get(), *hash));
  }

  vpnconn::CertRef certRefFor(std::string_view store, WinCrypt::Cert cert, const WinCrypt::CertInfo& info) {
    vpnconn::CertRef ref;
    ref.Store = std::string(store);
    ref.Thumbprint = upperHex(api_->SHA1(cert));
    ref.Subject = info.Subject;
    ref.NotAfter = info.NotAfter;
    return ref;
  }

  // The first certificate of the file that is X.509 and has a private key.
  CertHolder pkcs12KeyedLeaf(const StoreHolder& temp, WinCrypt::CertInfo& info) {
    for (auto c = api_->EnumCertificates(temp.get(), nullptr); c != nullptr;
         c = api_->EnumCertificates(temp.get(), c)) {
      if (!api_->HasKeyProvInfo(c)) continue;
      if (auto described = api_->Describe(c)) {
        info = std::move(*described);
        return CertHolder(*api_, c);  // enumeration stops here, so `c` is ours to release
      }
    }
    return CertHolder(*api_, nullptr);
  }

  // What the import did to the target store, for the key clean-up.
  struct ImportOutcome {
    std::optional<std::string> addedLeaf;          // DER of the leaf added to the store
    std::optional<WinCrypt::KeyProvInfo> keptKey;  // key of the copy already there
  };

  base::Result<vpnconn::CertRef> importLeaf(const StoreHolder& temp, const StoreHolder& target,
                                            std::string_view storeName, ImportOutcome& outcome) {
    WinCrypt::CertInfo info;
    const CertHolder leaf = pkcs12KeyedLeaf(temp, info);
    if (!leaf) return base::fail(noClientCertificate());
    vpnconn::CertRef ref = certRefFor(storeName, leaf.get(), info);

    const CertHolder existing = findCertByThumbprint(target, ref.Thumbprint);
    std::uint32_t disposition = AddNew;
    if (existing) {
      // Already there with its key: nothing changes. Without a key, the
      // certificate existed before and gets the new key attached.
      if (api_->HasKeyProvInfo(existing.get())) {
        outcome.keptKey = api_->GetKeyProvInfo(existing.get());
        return ref;
      }
      disposition = AddReplaceExisting;
    }
    auto added = api_->AddCertificate(target.get(), leaf.get(), disposition);
    if (added) added = api_->CommitStore(target.get());
    if (!added) return base::fail(base::wrap("add certificate to " + std::string(storeName), added.error()));
    outcome.addedLeaf = api_->Encoded(leaf.get());
    ref.Owned = !existing;
    return ref;
  }

  void deleteUnusedKeys(const StoreHolder& temp, const ImportOutcome& outcome, bool machine) {
    for (auto c = api_->EnumCertificates(temp.get(), nullptr); c != nullptr;
         c = api_->EnumCertificates(temp.get(), c)) {
      if (!api_->HasKeyProvInfo(c)) continue;
      if (outcome.addedLeaf && api_->Encoded(c) == *outcome.addedLeaf) continue;
      // A key container the stored certificate uses is never deleted, even
      // when the import handed it out again (an implementation that imports
      // into one default container does).
      const auto key = api_->GetKeyProvInfo(c);
      if (key && outcome.keptKey && key->Container == outcome.keptKey->Container &&
          key->Provider == outcome.keptKey->Provider) {
        continue;
      }
      deletePrivateKey(c, machine);
    }
  }

  // Best effort: a key that cannot be deleted stays, and nothing fails.
  void deletePrivateKey(WinCrypt::Cert cert, bool machine) {
    const auto key = api_->GetKeyProvInfo(cert);
    if (!key) return;
    if (key->ProvType != 0) {
      (void)api_->AcquireContext(*key, DeleteKeyset | (key->Flags & MachineKeyset));
      return;
    }
    auto provider = api_->NCryptOpenStorageProvider(key->Provider);
    if (!provider) return;
    const NCryptHolder prov(*api_, *provider);
    auto opened = api_->NCryptOpenKey(prov.get(), key->Container, key->KeySpec, machine ? NCryptMachineKey : 0);
    if (!opened) return;
    NCryptHolder handle(*api_, *opened);
    if (api_->NCryptDeleteKey(handle.get())) handle.released();
  }

  std::shared_ptr<WinCrypt> api_;
};

}  // namespace

std::shared_ptr<Stores> NewWindowsStores(std::shared_ptr<WinCrypt> api) {
  return std::make_shared<WindowsStores>(std::move(api));
}

}  // namespace certstore
