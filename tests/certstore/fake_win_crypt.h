#pragma once

// An in-memory stand-in for the CryptoAPI and CNG calls: system stores by
// location and name, a PFX import that yields a scripted set of
// certificates, private keys as named containers, counted handles and
// switches that make one call fail.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "certstore/win_crypt.h"

namespace certstore::testing {

class FakeWinCrypt final : public WinCrypt {
 public:
  struct FakeCert {
    std::string der;
    std::string subject;
    std::optional<KeyProvInfo> key;
  };

  // What PFXImport yields (with new key containers made on each import).
  std::vector<FakeCert> pfx;
  std::u16string pfxPassword = u"pw";
  // Stores: (location, name) -> certificates.
  std::map<std::pair<std::uint32_t, std::u16string>, std::vector<FakeCert>> stores;
  // Existing key containers by name.
  std::set<std::u16string> containers;

  bool failOpen = false;
  bool failAdd = false;     // every add (a declined root confirmation looks the same)
  bool failDelete = false;  // CertDeleteCertificateFromStore
  bool failNCryptDelete = false;
  bool failNCryptProvider = false;

  // Calls as text, in order, for the key deletion paths.
  std::vector<std::string> calls;
  std::uint32_t lastPfxFlags = 0;
  std::u16string lastPassword;

  // Handles given out and not released.
  int openStores() const { return openStores_; }
  int openCerts() const { return openCerts_; }
  int openNCrypt() const { return static_cast<int>(ncrypt_.size()); }

  std::vector<FakeCert>& store(std::uint32_t location, const std::u16string& name) { return stores[{location, name}]; }

  base::Result<Store> OpenSystemStore(std::uint32_t location, const std::u16string& name) override {
    if (failOpen) return base::fail(std::string("access denied"));
    ++openStores_;
    return new Handle{&store(location, name), {}};
  }
  void CloseStore(Store s) override {
    --openStores_;
    delete static_cast<Handle*>(s);
  }

  base::Result<Store> PFXImport(std::string_view, const std::u16string& password, std::uint32_t flags) override {
    lastPfxFlags = flags;
    lastPassword = password;
    if (password != pfxPassword) return base::fail(std::string("bad password"));
    auto* h = new Handle{nullptr, {}};
    for (FakeCert c : pfx) {
      if (c.key) {
        c.key->Container += u"-" + std::u16string(1, static_cast<char16_t>(u'a' + imports_));
        containers.insert(c.key->Container);
      }
      h->own.push_back(c);
    }
    ++imports_;
    h->list = &h->own;
    ++openStores_;
    return h;
  }

  Cert EnumCertificates(Store s, Cert prev) override {
    auto* h = static_cast<Handle*>(s);
    std::size_t next = 0;
    if (prev != nullptr) {
      next = static_cast<const Ref*>(prev)->index + 1;
      FreeCertificate(prev);
    }
    if (next >= h->list->size()) return nullptr;
    return newRef(h->list, next);
  }
  void FreeCertificate(Cert c) override {
    --openCerts_;
    delete static_cast<const Ref*>(c);
  }

  Cert FindBySHA1(Store s, const std::vector<std::uint8_t>& hash) override {
    auto* h = static_cast<Handle*>(s);
    for (std::size_t i = 0; i < h->list->size(); ++i) {
      if (hashOf((*h->list)[i].der) == std::string(hash.begin(), hash.end())) return newRef(h->list, i);
    }
    return nullptr;
  }

  base::Result<void> AddCertificate(Store s, Cert c, std::uint32_t disposition) override {
    calls.push_back("add " + std::to_string(disposition));
    if (failAdd) return base::fail(std::string("the operation was canceled by the user"));
    auto* h = static_cast<Handle*>(s);
    const FakeCert& cert = certOf(c);
    for (auto& existing : *h->list) {
      if (existing.der == cert.der) {
        if (disposition == wincrypt::AddNew) return base::fail(std::string("exists"));
        existing = cert;
        return base::ok();
      }
    }
    h->list->push_back(cert);
    return base::ok();
  }

  base::Result<void> DeleteCertificate(Cert c) override {
    const auto* r = static_cast<const Ref*>(c);
    auto* list = r->list;
    const auto index = r->index;
    FreeCertificate(c);
    if (failDelete) return base::fail(std::string("access denied"));
    list->erase(list->begin() + static_cast<std::ptrdiff_t>(index));
    return base::ok();
  }

  base::Result<void> CommitStore(Store) override {
    calls.push_back("commit");
    return base::ok();
  }
  base::Result<Cert> CreateCertificate(std::string_view der) override {
    if (der.empty() || der[0] != 'C') return base::fail(std::string("bad encoding"));
    created_.push_back(FakeCert{std::string(der), "CN=" + std::string(der.substr(1)), std::nullopt});
    return newRef(&created_, created_.size() - 1);
  }
  std::string Encoded(Cert c) override { return certOf(c).der; }
  std::string SHA1(Cert c) override { return hashOf(certOf(c).der); }
  base::Result<CertInfo> Describe(Cert c) override {
    if (certOf(c).subject.empty()) return base::fail(std::string("bad certificate"));
    return CertInfo{certOf(c).subject, base::Time{1893456000, 0, 0}};
  }
  bool HasKeyProvInfo(Cert c) override { return certOf(c).key.has_value(); }
  std::optional<KeyProvInfo> GetKeyProvInfo(Cert c) override { return certOf(c).key; }

  base::Result<void> AcquireContext(const KeyProvInfo& key, std::uint32_t flags) override {
    calls.push_back("acquire " + narrow(key.Container) + " " + std::to_string(flags));
    if ((flags & wincrypt::DeleteKeyset) != 0) containers.erase(key.Container);
    return base::ok();
  }
  base::Result<NCryptHandle> NCryptOpenStorageProvider(const std::u16string& provider) override {
    calls.push_back("provider " + narrow(provider));
    if (failNCryptProvider) return base::fail(std::string("no provider"));
    return newNCrypt(u"");
  }
  base::Result<NCryptHandle> NCryptOpenKey(NCryptHandle, const std::u16string& name, std::uint32_t keySpec,
                                           std::uint32_t flags) override {
    calls.push_back("open key " + narrow(name) + " " + std::to_string(keySpec) + " " + std::to_string(flags));
    if (!containers.count(name)) return base::fail(std::string("no key"));
    return newNCrypt(name);
  }
  base::Result<void> NCryptDeleteKey(NCryptHandle key) override {
    calls.push_back("delete key");
    if (failNCryptDelete) return base::fail(std::string("key in use"));
    containers.erase(ncrypt_.at(key));
    ncrypt_.erase(key);
    return base::ok();
  }
  void NCryptFreeObject(NCryptHandle h) override {
    calls.push_back("free");
    ncrypt_.erase(h);
  }

  static std::string hashOf(const std::string& der) {
    std::string h = der;
    h.resize(20, '#');
    return h;
  }

 private:
  struct Handle {
    std::vector<FakeCert>* list;
    std::vector<FakeCert> own;
  };
  struct Ref {
    std::vector<FakeCert>* list;
    std::size_t index;
  };

  Cert newRef(std::vector<FakeCert>* list, std::size_t index) {
    ++openCerts_;
    return new Ref{list, index};
  }
  static const FakeCert& certOf(Cert c) {
    const auto* r = static_cast<const Ref*>(c);
    return (*r->list)[r->index];
  }
  NCryptHandle newNCrypt(std::u16string name) {
    const NCryptHandle h = ++nextNCrypt_;
    ncrypt_[h] = std::move(name);
    return h;
  }
  static std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

  int openStores_ = 0;
  int openCerts_ = 0;
  int imports_ = 0;
  NCryptHandle nextNCrypt_ = 0;
  std::map<NCryptHandle, std::u16string> ncrypt_;
  std::vector<FakeCert> created_;
};

}  // namespace certstore::testing
