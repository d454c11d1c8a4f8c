/*
 * Implements RasApi on top of rasapi32.dll without linking to it. The first call of a method
 * builds one process-wide table of function pointers, which the later calls share. Each method
 * looks up its pointer, returns an error code if it is null, and otherwise converts the argument
 * types and passes on the result code of the RAS function. In the null case the output arguments
 * stay untouched, so callers should initialise them and check the code first.
 */
#include <windows.h>

#include <mutex>

#include "ras/ras_api.h"

namespace ras {

namespace {

using GetEntryPropertiesFn = DWORD(WINAPI*)(LPCWSTR, LPCWSTR, void*, LPDWORD, LPBYTE, LPDWORD);
using SetEntryPropertiesFn = DWORD(WINAPI*)(LPCWSTR, LPCWSTR, const void*, DWORD, LPBYTE, DWORD);
using DeleteEntryFn = DWORD(WINAPI*)(LPCWSTR, LPCWSTR);
using SetCredentialsFn = DWORD(WINAPI*)(LPCWSTR, LPCWSTR, void*, BOOL);
using GetEntryDialParamsFn = DWORD(WINAPI*)(LPCWSTR, void*, LPBOOL);
using DialFn = DWORD(WINAPI*)(void*, LPCWSTR, void*, DWORD, LPVOID, HANDLE*);
using HangUpFn = DWORD(WINAPI*)(HANDLE);
using EnumDevicesFn = DWORD(WINAPI*)(void*, LPDWORD, LPDWORD);
using GetErrorStringFn = DWORD(WINAPI*)(UINT, LPWSTR, DWORD);

// wchar_t is a 16-bit UTF-16 unit on Windows, so the cast changes just the type. Nothing is
// copied, and a null phonebook stays null.
LPCWSTR w(const char16_t* s) {
  return reinterpret_cast<LPCWSTR>(s);
}

// rasapi32.dll is loaded on first use and only from the system folder, so
// the program starts where RAS is absent and a planted copy is never used.
struct Rasapi32 {
  // A pointer stays null when the library did not load or does not export the function, so test it
  // before calling. The signatures above must match the exports exactly, since the casts in bind
  // hide a mismatch from the compiler.
  GetEntryPropertiesFn getEntryProperties = nullptr;
  SetEntryPropertiesFn setEntryProperties = nullptr;
  DeleteEntryFn deleteEntry = nullptr;
  SetCredentialsFn setCredentials = nullptr;
  GetEntryDialParamsFn getEntryDialParams = nullptr;
  DialFn dial = nullptr;
  HangUpFn hangUp = nullptr;
  EnumDevicesFn enumDevices = nullptr;
  GetErrorStringFn getErrorString = nullptr;
  // ERROR_SUCCESS means the library loaded; a null pointer then stands for a missing export, and
  // missing() answers ERROR_PROC_NOT_FOUND.
  DWORD loadError = ERROR_SUCCESS;

  // GetProcAddress returns a generic function pointer, and the step through void* converts it to
  // the exact type. An absent export stores null and does not stop the other lookups.
  template <class Fn>
  void bind(HMODULE dll, Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
  }

  // The module handle is not kept or freed, so the library stays loaded and the pointers remain
  // valid until the process ends.
  Rasapi32() {
    HMODULE dll = LoadLibraryExW(L"rasapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) {
      loadError = GetLastError();
      // Without a nonzero code here, missing() would take the failed load for a missing export.
      if (loadError == ERROR_SUCCESS) loadError = ERROR_MOD_NOT_FOUND;
      return;
    }
    bind(dll, getEntryProperties, "RasGetEntryPropertiesW");
    bind(dll, setEntryProperties, "RasSetEntryPropertiesW");
    bind(dll, deleteEntry, "RasDeleteEntryW");
    bind(dll, setCredentials, "RasSetCredentialsW");
    bind(dll, getEntryDialParams, "RasGetEntryDialParamsW");
    bind(dll, dial, "RasDialW");
    bind(dll, hangUp, "RasHangUpW");
    bind(dll, enumDevices, "RasEnumDevicesW");
    bind(dll, getErrorString, "RasGetErrorStringW");
  }

  // The code a call answers when its function is unavailable.
  std::uint32_t missing() const { return loadError != ERROR_SUCCESS ? loadError : ERROR_PROC_NOT_FOUND; }
};

// The local static is built once, on the first call, and concurrent first callers wait for it. A
// failed load is remembered too and is not tried again.
const Rasapi32& rasapi32() {
  static const Rasapi32 api;
  return api;
}

// Has no members of its own, so instances are interchangeable and share the table from rasapi32().
class SystemRasApi final : public RasApi {
 public:
  std::uint32_t GetEntryProperties(const char16_t* phonebook, const char16_t* entry, void* buffer,
                                   std::uint32_t* size) override {
    const auto& a = rasapi32();
    if (a.getEntryProperties == nullptr) return a.missing();
    // DWORD is unsigned long, a different type from std::uint32_t, so the size travels through a
    // local. It is copied back whatever the result, because a call failing with 603 reports the
    // needed size this way. `size` must not be null.
    DWORD bytes = *size;
    const DWORD rc = a.getEntryProperties(w(phonebook), w(entry), buffer, &bytes, nullptr, nullptr);
    *size = bytes;
    return rc;
  }

  std::uint32_t SetEntryProperties(const char16_t* phonebook, const char16_t* entry, const void* record,
                                   std::uint32_t size) override {
    const auto& a = rasapi32();
    if (a.setEntryProperties == nullptr) return a.missing();
    return a.setEntryProperties(w(phonebook), w(entry), record, size, nullptr, 0);
  }

  std::uint32_t DeleteEntry(const char16_t* phonebook, const char16_t* entry) override {
    const auto& a = rasapi32();
    if (a.deleteEntry == nullptr) return a.missing();
    return a.deleteEntry(w(phonebook), w(entry));
  }

  std::uint32_t SetCredentials(const char16_t* phonebook, const char16_t* entry, ras::CredentialsW* creds,
                               bool clear) override {
    const auto& a = rasapi32();
    if (a.setCredentials == nullptr) return a.missing();
    return a.setCredentials(w(phonebook), w(entry), creds, clear ? TRUE : FALSE);
  }

  std::uint32_t GetEntryDialParams(const char16_t* phonebook, ras::DialParamsW* params,
                                   bool* passwordReturned) override {
    const auto& a = rasapi32();
    if (a.getEntryDialParams == nullptr) return a.missing();
    // BOOL is an int and bool usually a single byte, so the API needs a local of its own to write
    // to.
    BOOL returned = FALSE;
    const DWORD rc = a.getEntryDialParams(w(phonebook), params, &returned);
    *passwordReturned = returned != FALSE;
    return rc;
  }

  std::uint32_t Dial(const char16_t* phonebook, ras::DialParamsW* params, Handle* handle) override {
    const auto& a = rasapi32();
    if (a.dial == nullptr) return a.missing();
    // The handle is passed on even when dialling fails, since RasDialW can leave a connection
    // handle that still has to be closed with HangUp.
    HANDLE conn = nullptr;
    const DWORD rc = a.dial(nullptr, w(phonebook), params, 0, nullptr, &conn);
    *handle = reinterpret_cast<Handle>(conn);
    return rc;
  }

  std::uint32_t HangUp(Handle handle) override {
    const auto& a = rasapi32();
    if (a.hangUp == nullptr) return a.missing();
    return a.hangUp(reinterpret_cast<HANDLE>(handle));
  }

  std::uint32_t EnumDevices(ras::DevInfoW* devices, std::uint32_t* bytes, std::uint32_t* count) override {
    const auto& a = rasapi32();
    if (a.enumDevices == nullptr) return a.missing();
    // Both values go in and come back on failure as well, so a caller can read the needed byte
    // size after 603, enlarge the array and call again.
    DWORD b = *bytes;
    DWORD n = *count;
    const DWORD rc = a.enumDevices(devices, &b, &n);
    *bytes = b;
    *count = n;
    return rc;
  }

  // `units` counts UTF-16 units, not bytes; passing a byte size would let the API write past the
  // buffer.
  std::uint32_t GetErrorString(std::uint32_t code, char16_t* buffer, std::uint32_t units) override {
    const auto& a = rasapi32();
    if (a.getErrorString == nullptr) return a.missing();
    return a.getErrorString(code, reinterpret_cast<LPWSTR>(buffer), units);
  }
};

}  // namespace

// Creating the object does not load the library; that waits for the first method call.
std::shared_ptr<RasApi> NewPlatformRasApi() {
  return std::make_shared<SystemRasApi>();
}

}  // namespace ras
