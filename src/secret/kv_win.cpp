// Credential Manager backend: one generic credential per key, target name
// "Telvix:" + key, user name = key, blob = the value's bytes exactly. This
// is the form credentials written by earlier versions have, so it must not
// change.
// windows.h first: the other Win32 headers depend on it.
// clang-format off
#include <windows.h>
#include <wincred.h>
// clang-format on

#include <vector>

#include "base/text.h"
#include "base/win.h"
#include "secret/kv.h"

namespace secret {
namespace {

std::wstring targetFor(std::string_view key) {
  std::string t(kServiceName);
  t += ':';
  t += key;
  return base::win::wide(t);
}

base::Error errorFor(DWORD code) {
  if (code == ERROR_NOT_FOUND) return ErrNotFound;
  if (code == ERROR_NO_SUCH_LOGON_SESSION) {
    return base::Error::wrapping(ErrKeyringUnavailable.message() + ": " + base::win::errorText(code),
                                 ErrKeyringUnavailable);
  }
  return base::Error(base::win::errorText(code));
}

// Frees a credential read from the OS after clearing its blob.
struct CredentialHolder {
  PCREDENTIALW cred = nullptr;
  ~CredentialHolder() {
    if (cred == nullptr) return;
    if (cred->CredentialBlob != nullptr && cred->CredentialBlobSize > 0) {
      SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
    }
    CredFree(cred);
  }
};

class CredentialManagerKv final : public Kv {
 public:
  base::Result<void> set(std::string_view key, std::string_view value) override {
    if (value.size() > kMaxValueSize) return base::fail(ErrSetDataTooBig);
    std::wstring target = targetFor(key);
    std::wstring user = base::win::wide(key);
    std::vector<BYTE> blob(value.begin(), value.end());
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = user.data();
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
    cred.CredentialBlob = blob.empty() ? nullptr : blob.data();
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    const BOOL written = CredWriteW(&cred, 0);
    const DWORD code = written ? ERROR_SUCCESS : GetLastError();
    if (!blob.empty()) SecureZeroMemory(blob.data(), blob.size());
    if (!written) return base::fail(errorFor(code));
    return base::ok();
  }

  base::Result<std::string> get(std::string_view key) override {
    const std::wstring target = targetFor(key);
    CredentialHolder h;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &h.cred)) return base::fail(errorFor(GetLastError()));
    if (h.cred->CredentialBlob == nullptr || h.cred->CredentialBlobSize == 0) return std::string();
    return std::string(reinterpret_cast<const char*>(h.cred->CredentialBlob), h.cred->CredentialBlobSize);
  }

  base::Result<void> remove(std::string_view key) override {
    const std::wstring target = targetFor(key);
    {
      CredentialHolder h;
      if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &h.cred)) return base::fail(errorFor(GetLastError()));
    }
    if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return base::fail(errorFor(GetLastError()));
    return base::ok();
  }
};

}  // namespace

std::shared_ptr<Kv> osKeyring() {
  static const std::shared_ptr<Kv> kv = std::make_shared<CredentialManagerKv>();
  return kv;
}

}  // namespace secret
