/*
 * Keeps certificates and private keys as PEM files in owner-only folders, named after the SHA-1
 * thumbprint of the certificate's DER. An import checks the input, parses it with OpenSSL,
 * prepares the store's folder and writes the files, setting Owned only when it added the
 * certificate. The .crt file decides whether a certificate is present, so the key is written
 * before it. Removal and lookup rebuild the same file names from the thumbprint in the reference.
 * No index is kept: the folders are the record.
 */
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/known_folders.h"
#include "certstore/folder_stores.h"

namespace certstore {

namespace {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct P12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct X509StackFree {
  // Frees the certificates in the stack as well as the stack itself.
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using P12Ptr = std::unique_ptr<PKCS12, P12Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

const char* kCannotOpen = "the certificate could not be opened; check the file and passphrase";

// PKCS #12 files exported by older systems protect the certificates with
// RC2, which OpenSSL 3 keeps in its legacy provider. Loading a provider by
// name stops the implicit default one, so both are loaded, once, and
// unloaded when the program ends.
class Providers {
 public:
  // A missing legacy provider leaves a null pointer and is not reported here; only files that need
  // its ciphers then fail to open.
  Providers()
      : default_(OSSL_PROVIDER_try_load(nullptr, "default", 1)),
        legacy_(OSSL_PROVIDER_try_load(nullptr, "legacy", 1)) {}
  ~Providers() {
    if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
    if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
  }
  Providers(const Providers&) = delete;
  Providers& operator=(const Providers&) = delete;

 private:
  OSSL_PROVIDER* default_;
  OSSL_PROVIDER* legacy_;
};

void loadProviders() {
  // The first call loads the providers; C++ runs this initialisation once even with concurrent
  // callers.
  static const Providers providers;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied out before the caller frees it.
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

base::Error osError(const std::string& what, int err) {
  return base::Error(what + ": " + std::generic_category().message(err));
}

// A folder only the owner may enter; refuses a link or a non-folder where
// the folder should be.
base::Result<void> ownerOnlyFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail(osError("create " + dir.string(), ec.value()));
  struct stat st {};
  // lstat looks at a link itself, so a link to a folder fails the next test. That test has to
  // precede chmod, which would follow the link.
  if (::lstat(dir.c_str(), &st) != 0) return base::fail(osError("inspect " + dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return base::fail(dir.string() + " is not a folder");
  // Also tightens a folder that already existed with wider permissions; parent folders keep
  // theirs.
  if (::chmod(dir.c_str(), 0700) != 0) return base::fail(osError("restrict " + dir.string(), errno));
  return base::ok();
}

bool isFile(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Result<X509Ptr> parseX509(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it read, so p short of the end means extra bytes follow the
  // certificate, and these are refused. The thumbprint taken from the same input then covers the
  // certificate alone.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return base::fail("not a readable X.509 certificate");
  }
  return cert;
}

std::string derOf(X509* cert) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string pemOf(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  return bioText(bio.get());
}

// The subject in RFC 4514 order (most specific first), UTF-8 kept as is.
std::string subjectOf(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  return bioText(bio.get());
}

base::Time notAfterOf(X509* cert) {
  std::tm tm{};
  // An unreadable date gives the zero time. timegm reads the fields as UTC whatever the machine's
  // zone is.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return {};
  return base::Time{static_cast<std::int64_t>(timegm(&tm)), 0, 0};
}

// The thumbprint is the hash of the whole DER encoding. Owned is not set here, since only the
// import knows whether it added the file.
vpnconn::CertRef certRefFor(std::string_view store, X509* cert, std::string_view der) {
  unsigned char sha[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), sha);
  vpnconn::CertRef ref;
  ref.Store = std::string(store);
  ref.Thumbprint = upperHex(std::string_view(reinterpret_cast<const char*>(sha), sizeof sha));
  ref.Subject = subjectOf(cert);
  ref.NotAfter = notAfterOf(cert);
  return ref;
}

// The unencrypted PKCS #8 form of a key, built in memory that OpenSSL
// clears when it is freed.
base::Result<std::string> keyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::fail("encode private key");
  }
  // The returned string is a plain copy of the key, so the caller has to wipe it, as ImportPKCS12
  // does after writing.
  std::string pem;
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  if (n <= 0) return base::fail("encode private key");
  base::reserveWiped(pem, static_cast<std::size_t>(n));
  pem.assign(data, static_cast<std::size_t>(n));
  return pem;
}

base::Result<void> writeOwnerOnly(const std::filesystem::path& path, std::string_view data) {
  return base::writeFileAtomic(path, data, true);
}

}  // namespace

std::filesystem::path DefaultUserCertDir() {
  const std::string data = base::userDataDir();
  // With an empty root folderOf returns a relative path such as "my", which the imports refuse as
  // having no data folder.
  if (data.empty()) return {};
  return std::filesystem::path(data) / "Telvix" / "certificates";
}

std::shared_ptr<Stores> NewPlatformStores() {
  return std::make_shared<FolderStores>(DefaultUserCertDir(), DefaultMachineCertDir);
}

FolderStores::FolderStores(std::filesystem::path userRoot, std::filesystem::path machineRoot)
    : userRoot_(std::move(userRoot)), machineRoot_(std::move(machineRoot)) {}

std::filesystem::path FolderStores::folderOf(std::string_view store) const {
  if (store == StoreUserMy) return userRoot_ / "my";
  if (store == StoreUserRoot) return userRoot_ / "root";
  if (store == StoreMachineMy) return machineRoot_ / "my";
  return {};
}

base::Result<vpnconn::CertRef> FolderStores::ImportPKCS12(std::string_view pkcs12, std::string_view passphrase,
                                                          bool machine) {
  if (auto r = checkFileSize("certificate", pkcs12); !r) return base::fail(r.error());
  if (looksLikePEM(pkcs12)) {
    return base::fail(
        fieldError("certificate", "Telvix needs a .pfx/.p12 file that contains the certificate and its private key"));
  }
  // PKCS12_parse takes a C string and would stop at the first NUL, trying a shorter passphrase
  // than the one given.
  if (passphrase.find('\0') != std::string_view::npos) {
    return base::fail(fieldError("certificatePassphrase", "contains invalid characters"));
  }
  loadProviders();

  const auto* p = reinterpret_cast<const unsigned char*>(pkcs12.data());
  P12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(pkcs12.size())));
  if (!p12) return base::fail(fieldError("certificatePassphrase", kCannotOpen));
  EVP_PKEY* rawKey = nullptr;
  X509* rawCert = nullptr;
  STACK_OF(X509)* rawChain = nullptr;
  std::string pass(passphrase);
  const int parsed = PKCS12_parse(p12.get(), pass.c_str(), &rawKey, &rawCert, &rawChain);
  // Wiped before any return below, whether or not the file opened.
  base::wipe(pass);
  // The pointers take ownership before the result is checked, so each early return frees what was
  // parsed.
  PkeyPtr key(rawKey);
  X509Ptr leaf(rawCert);
  X509StackPtr chain(rawChain);
  if (parsed != 1) return base::fail(fieldError("certificatePassphrase", kCannotOpen));
  // A file can parse yet hold just a key or just a certificate; X509_check_private_key confirms
  // that the two belong together.
  if (!key || !leaf || X509_check_private_key(leaf.get(), key.get()) != 1) {
    return base::fail(fieldError("certificate", "the file contains no client certificate with a private key"));
  }

  const std::string_view store = machine ? StoreMachineMy : StoreUserMy;
  const std::filesystem::path dir = folderOf(store);
  if (dir.empty() || dir.is_relative())
    return base::fail("open certificate store " + std::string(store) + ": no data folder");
  if (auto r = ownerOnlyFolder(dir); !r) {
    return base::fail(base::wrap("open certificate store " + std::string(store), r.error()));
  }
  const std::string der = derOf(leaf.get());
  vpnconn::CertRef ref = certRefFor(store, leaf.get(), der);
  const auto certPath = dir / (ref.Thumbprint + ".crt");
  const auto keyPath = dir / (ref.Thumbprint + ".key");
  const bool present = isFile(certPath);
  if (present && isFile(keyPath)) return ref;  // already there with its key: nothing changes

  auto keyText = keyPEM(key.get());
  if (!keyText) return base::fail(base::wrap("add certificate to " + std::string(store), keyText.error()));
  // Key first: if the program stops between the two writes, what is left is a key without a .crt,
  // which FilesFor does not report, rather than a certificate lacking its key.
  auto wroteKey = writeOwnerOnly(keyPath, *keyText);
  base::wipe(*keyText);
  if (!wroteKey) return base::fail(base::wrap("add certificate to " + std::string(store), wroteKey.error()));
  if (present) return ref;  // the key joins a certificate that was there before

  if (auto r = writeOwnerOnly(certPath, pemOf(leaf.get())); !r) {
    std::error_code ec;
    // Takes back the key just written; a failure here is ignored so that the write error is the
    // one reported.
    std::filesystem::remove(keyPath, ec);
    return base::fail(base::wrap("add certificate to " + std::string(store), r.error()));
  }
  ref.Owned = true;
  return ref;
}

base::Result<vpnconn::CertRef> FolderStores::ImportCACertificate(std::string_view data) {
  if (auto r = checkFileSize("caCertificate", data); !r) return base::fail(r.error());
  auto der = certificateDER(data);
  if (!der) return base::fail(fieldError("caCertificate", der.error().message()));
  auto cert = parseX509(*der);
  if (!cert) return base::fail(fieldError("caCertificate", cert.error().message()));

  const std::string store(StoreUserRoot);
  const std::filesystem::path dir = folderOf(store);
  if (dir.is_relative()) return base::fail("open certificate store " + store + ": no data folder");
  if (auto r = ownerOnlyFolder(dir); !r) return base::fail(base::wrap("open certificate store " + store, r.error()));
  vpnconn::CertRef ref = certRefFor(store, cert->get(), *der);
  const auto certPath = dir / (ref.Thumbprint + ".crt");
  // An existing file is left as it is, and the reference goes back without Owned being set.
  if (isFile(certPath)) return ref;
  if (auto r = writeOwnerOnly(certPath, pemOf(cert->get())); !r) {
    return base::fail(base::wrap("add CA certificate to " + store, r.error()));
  }
  ref.Owned = true;
  return ref;
}

base::Result<void> FolderStores::RemoveCertificate(const vpnconn::CertRef& ref) {
  if (auto r = checkRemovable(ref); !r) return r;
  const std::filesystem::path dir = folderOf(ref.Store);
  // checkRemovable has already accepted this thumbprint, so the optional holds a value. Going
  // through the bytes yields the upper-case name the imports gave the files.
  const std::string thumb =
      upperHex(std::string_view(reinterpret_cast<const char*>(thumbprintBytes(ref.Thumbprint)->data()), 20));
  // Key first: when its removal fails, the .crt is still there, so the certificate can be found
  // and the removal tried again.
  for (const char* ext : {".key", ".crt"}) {
    std::error_code ec;
    std::filesystem::remove(dir / (thumb + ext), ec);
    // remove reports a missing file by returning false, not through ec, so an absent key or
    // certificate passes.
    if (ec) return base::fail(osError("remove certificate from " + ref.Store, ec.value()));
  }
  return base::ok();
}

std::optional<FolderStores::Files> FolderStores::FilesFor(const vpnconn::CertRef& ref) const {
  const std::filesystem::path dir = folderOf(ref.Store);
  const auto bytes = thumbprintBytes(ref.Thumbprint);
  if (dir.empty() || !bytes) return std::nullopt;
  const std::string thumb = upperHex(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  Files files{dir / (thumb + ".crt"), dir / (thumb + ".key")};
  if (!isFile(files.certificate)) return std::nullopt;
  // The certificate alone decides whether there is a result; a CA certificate is stored without a
  // key file, so its key path is cleared.
  if (!isFile(files.key)) files.key.clear();
  return files;
}

}  // namespace certstore
