/*
 * Carries out the WinCrypt calls on the real crypt32, CryptoAPI and CNG functions and turns their
 * results into the program's own types. A failing CryptoAPI call leaves its code in GetLastError,
 * while a CNG call returns it as a status; both end in systemError, which fetches the system's
 * text. Certificates are read through helpers that decode the subject and convert the expiry time.
 * Store, certificate and CNG handles pass to the caller, who must release them; memory and handles
 * needed only during a call are freed here.
 */
#include <windows.h>
// after windows.h
#include <ncrypt.h>
#include <wincrypt.h>

#include <vector>

#include "base/text.h"
#include "certstore/win_crypt.h"

namespace certstore {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Views the same 16-bit units without copying, as wchar_t is 16 bits wide on Windows. The pointer
// holds only while `s` lives unchanged.
const wchar_t* wide(const std::u16string& s) {
  return reinterpret_cast<const wchar_t*>(s.c_str());
}

// A null name becomes an empty string, since building a string from null is undefined.
// AcquireContext and NCryptOpenStorageProvider turn an empty provider name back into null.
std::u16string fromWide(const wchar_t* s) {
  return s == nullptr ? std::u16string() : std::u16string(reinterpret_cast<const char16_t*>(s));
}

// The system's text for a Win32 or HRESULT code.
base::Error systemError(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the function stores a pointer to memory it allocates, hence the cast of
  // `&buf` and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are passed for them.
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    text = base::utf8FromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
    // System messages usually end in a full stop and a line break; "Access is denied.\r\n" becomes
    // "Access is denied", which fits inside a longer message.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
      text.pop_back();
    }
  }
  if (buf != nullptr) LocalFree(buf);
  // A code without text is still reported by number: 0x80092004 gives "Windows error 0x80092004".
  // The ten characters and the terminator fit in `hex`.
  if (text.empty()) {
    char hex[16];
    wsprintfA(hex, "0x%08lX", static_cast<unsigned long>(code));
    text = std::string("Windows error ") + hex;
  }
  return base::Error(text);
}

// Must run straight after the failed call, because any later system call on this thread may
// overwrite the code.
base::Error lastError() {
  return systemError(GetLastError());
}

PCCERT_CONTEXT ctx(WinCrypt::Cert c) {
  return static_cast<PCCERT_CONTEXT>(c);
}

// Short names of the attribute types a subject usually has; others are
// written as their dotted OID.
std::string attributeName(const char* oid) {
  static const std::pair<const char*, const char*> names[] = {
      {"2.5.4.3", "CN"},
      {"2.5.4.6", "C"},
      {"2.5.4.7", "L"},
      {"2.5.4.8", "ST"},
      {"2.5.4.9", "STREET"},
      {"2.5.4.10", "O"},
      {"2.5.4.11", "OU"},
      {"2.5.4.5", "SERIALNUMBER"},
      {"2.5.4.17", "POSTALCODE"},
      {"0.9.2342.19200300.100.1.25", "DC"},
      {"0.9.2342.19200300.100.1.1", "UID"},
  };
  for (const auto& [o, n] : names) {
    // The view makes this compare the text; two plain pointers would compare addresses.
    if (std::string_view(oid) == o) return n;
  }
  return oid;
}

std::string rdnValue(const CERT_RDN_ATTR& attr) {
  // The conversion takes a pointer to a non-const blob, so it gets a copy of the blob header; the
  // bytes stay shared.
  auto value = attr.Value;
  const DWORD n = CertRDNValueToStrW(attr.dwValueType, &value, nullptr, 0);
  // The first call only measures, and its count includes the terminating null: "Example" gives 8,
  // of which 7 units are converted below. A count of 1 is an empty value.
  if (n <= 1) return {};
  std::vector<wchar_t> buf(n);
  CertRDNValueToStrW(attr.dwValueType, &value, buf.data(), n);
  return base::utf8FromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), n - 1));
}

base::Result<std::string> subjectOf(PCCERT_CONTEXT cert) {
  CERT_NAME_INFO* name = nullptr;
  DWORD size = 0;
  // ALLOC_FLAG makes the decoder allocate a single block for the name and everything it points to,
  // so one LocalFree after the loop releases it all.
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_NAME, cert->pCertInfo->Subject.pbData,
                           cert->pCertInfo->Subject.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &name, &size)) {
    return base::fail(lastError());
  }
  std::string out;
  // Walks backwards because the encoding usually starts with the broadest part: C=DE, O=Example,
  // CN=vpn comes out as "CN=vpn,O=Example,C=DE". Testing before the decrement keeps the unsigned
  // index from wrapping when there are no parts.
  for (DWORD i = name->cRDN; i-- > 0;) {
    const CERT_RDN& rdn = name->rgRDN[i];
    if (!out.empty()) out += ",";
    for (DWORD j = 0; j < rdn.cRDNAttr; ++j) {
      if (j > 0) out += "+";
      out += attributeName(rdn.rgRDNAttr[j].pszObjId) + "=" + escapeDNValue(rdnValue(rdn.rgRDNAttr[j]));
    }
  }
  LocalFree(name);
  return out;
}

base::Time timeOf(const FILETIME& ft) {
  const std::int64_t ticks = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr std::int64_t kUnixEpochTicks = 116444736000000000;  // 1601 to 1970 in 100 ns
  const std::int64_t since = ticks - kUnixEpochTicks;
  std::int64_t sec = since / 10000000;
  std::int64_t rem = since % 10000000;
  // Division rounds towards zero, so times before 1970 need a borrow to keep the fraction
  // positive: -1 tick gives sec 0, rem -1, then sec -1, rem 9999999, which is 999999900 ns.
  if (rem < 0) {
    rem += 10000000;
    --sec;
  }
  return base::Time{sec, static_cast<std::int32_t>(rem * 100), 0};
}

class RealWinCrypt final : public WinCrypt {
 public:
  // `name` is the bare store name; the stores have already turned a "CurrentUser\" or
  // "LocalMachine\" prefix into `location`.
  base::Result<Store> OpenSystemStore(std::uint32_t location, const std::u16string& name) override {
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, wide(name));
    if (h == nullptr) return base::fail(lastError());
    return h;
  }
  void CloseStore(Store store) override { CertCloseStore(store, 0); }

  base::Result<Store> PFXImport(std::string_view pfx, const std::u16string& password, std::uint32_t flags) override {
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), reinterpret_cast<BYTE*>(const_cast<char*>(pfx.data()))};
    HCERTSTORE h = PFXImportCertStore(&blob, wide(password), flags);
    // A file protected with no password at all, rather than an empty one,
    // opens only with NULL.
    if (h == nullptr && password.empty()) h = PFXImportCertStore(&blob, nullptr, flags);
    // After a retry this reports the second attempt's error.
    if (h == nullptr) return base::fail(lastError());
    return h;
  }

  // A loop that runs to the end has nothing left to free; one that stops early owns the
  // certificate it stopped at.
  Cert EnumCertificates(Store store, Cert prev) override { return CertEnumCertificatesInStore(store, ctx(prev)); }
  void FreeCertificate(Cert cert) override { CertFreeCertificateContext(ctx(cert)); }

  // A failed search and a missing certificate look the same here: both give nullptr.
  Cert FindBySHA1(Store store, const std::vector<std::uint8_t>& hash) override {
    CRYPT_HASH_BLOB blob{static_cast<DWORD>(hash.size()), const_cast<BYTE*>(hash.data())};
    return CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
  }

  // With AddNew the call fails if the certificate is already there, so importLeaf looks it up
  // first and picks the disposition.
  base::Result<void> AddCertificate(Store store, Cert cert, std::uint32_t disposition) override {
    if (!CertAddCertificateContextToStore(store, ctx(cert), disposition, nullptr)) return base::fail(lastError());
    return base::ok();
  }

  base::Result<void> DeleteCertificate(Cert cert) override {
    if (!CertDeleteCertificateFromStore(ctx(cert))) return base::fail(lastError());
    return base::ok();
  }

  base::Result<void> CommitStore(Store store) override {
    if (!CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr)) return base::fail(lastError());
    return base::ok();
  }

  // The new context keeps its own copy of the encoding, so `der` need not outlive the call.
  base::Result<Cert> CreateCertificate(std::string_view der) override {
    PCCERT_CONTEXT c = CertCreateCertificateContext(kEncoding, reinterpret_cast<const BYTE*>(der.data()),
                                                    static_cast<DWORD>(der.size()));
    if (c == nullptr) return base::fail(lastError());
    return static_cast<Cert>(c);
  }

  std::string Encoded(Cert cert) override {
    // The length is passed because DER is binary and may hold null bytes.
    return std::string(reinterpret_cast<const char*>(ctx(cert)->pbCertEncoded), ctx(cert)->cbCertEncoded);
  }

  std::string SHA1(Cert cert) override {
    BYTE hash[20];
    DWORD size = sizeof hash;
    // `size` goes in as the capacity and comes back as the length; anything but a full 20-byte
    // hash yields an empty string.
    if (!CertGetCertificateContextProperty(ctx(cert), CERT_SHA1_HASH_PROP_ID, hash, &size) || size != sizeof hash) {
      return {};
    }
    return std::string(reinterpret_cast<const char*>(hash), size);
  }

  base::Result<CertInfo> Describe(Cert cert) override {
    auto subject = subjectOf(ctx(cert));
    if (!subject) return base::fail(subject.error());
    return CertInfo{std::move(*subject), timeOf(ctx(cert)->pCertInfo->NotAfter)};
  }

  // Asks for the property's size only. True means the certificate names a key, not that the key
  // can be opened.
  bool HasKeyProvInfo(Cert cert) override {
    DWORD size = 0;
    return CertGetCertificateContextProperty(ctx(cert), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) && size != 0;
  }

  std::optional<KeyProvInfo> GetKeyProvInfo(Cert cert) override {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(ctx(cert), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) || size == 0) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> buf(size);
    if (!CertGetCertificateContextProperty(ctx(cert), CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size)) {
      return std::nullopt;
    }
    // The names are pointers into `buf`, whose size covers them as well as the structure, so they
    // are copied out before it goes.
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
    return KeyProvInfo{fromWide(info->pwszContainerName), fromWide(info->pwszProvName), info->dwProvType, info->dwFlags,
                       info->dwKeySpec};
  }

  base::Result<void> AcquireContext(const KeyProvInfo& key, std::uint32_t flags) override {
    HCRYPTPROV prov = 0;
    // A null provider selects the default one for ProvType.
    if (!CryptAcquireContextW(&prov, wide(key.Container), key.Provider.empty() ? nullptr : wide(key.Provider),
                              key.ProvType, flags)) {
      return base::fail(lastError());
    }
    // With CRYPT_DELETEKEYSET no handle is returned; otherwise release it.
    if ((flags & CRYPT_DELETEKEYSET) == 0 && prov != 0) CryptReleaseContext(prov, 0);
    return base::ok();
  }

  base::Result<NCryptHandle> NCryptOpenStorageProvider(const std::u16string& provider) override {
    NCRYPT_PROV_HANDLE h = 0;
    // The leading `::` reaches the system function; without it the name would find this method.
    const SECURITY_STATUS st = ::NCryptOpenStorageProvider(&h, provider.empty() ? nullptr : wide(provider), 0);
    if (st != ERROR_SUCCESS) return base::fail(systemError(static_cast<DWORD>(st)));
    return static_cast<NCryptHandle>(h);
  }

  base::Result<NCryptHandle> NCryptOpenKey(NCryptHandle provider, const std::u16string& name, std::uint32_t keySpec,
                                           std::uint32_t flags) override {
    NCRYPT_KEY_HANDLE h = 0;
    const SECURITY_STATUS st = ::NCryptOpenKey(provider, &h, wide(name), keySpec, flags);
    if (st != ERROR_SUCCESS) return base::fail(systemError(static_cast<DWORD>(st)));
    return static_cast<NCryptHandle>(h);
  }

  base::Result<void> NCryptDeleteKey(NCryptHandle key) override {
    const SECURITY_STATUS st = ::NCryptDeleteKey(key, 0);
    if (st != ERROR_SUCCESS) return base::fail(systemError(static_cast<DWORD>(st)));
    return base::ok();
  }

  // Serves provider and key handles alike.
  void NCryptFreeObject(NCryptHandle handle) override { ::NCryptFreeObject(handle); }
};

}  // namespace

std::shared_ptr<WinCrypt> NewWinCrypt() {
  return std::make_shared<RealWinCrypt>();
}

// Joins the store logic to the real calls; the stores share ownership of the WinCrypt object and
// so keep it alive.
std::shared_ptr<Stores> NewPlatformStores() {
  return NewWindowsStores(NewWinCrypt());
}

}  // namespace certstore
