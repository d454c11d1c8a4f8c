/*
 * Reads, writes, deletes and dials the entries of one RAS phonebook by turning specs and UTF-8
 * strings into fixed Windows records and passing them to a RasApi. Entry and dial records are
 * offered in several sizes in turn, moving on when RAS answers ErrorInvalidSize. Dial fills its
 * record on the caller's thread and hands it to a detached task; the result returns through a
 * channel, so the caller can leave early. Credentials are wiped from the records once RAS has
 * answered or a step has failed.
 */
#include "ras/ras_phonebook.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/encoding.h"
#include "base/text.h"
#include "vpnconn/errors.h"

namespace ras {

namespace {

// Exceeds the largest size in EntrySizes (6724), and GetEntry grows the buffer when RAS wants
// still more. Keep it a multiple of 8, since the buffer is counted in 8-byte words: 8776 / 8 =
// 1097.
constexpr std::size_t kEntryBufferBytes = 8776;
constexpr std::uint32_t kDevInfoBytes = sizeof(ras::DevInfoW);
constexpr std::size_t kInitialDevices = 32;
constexpr auto kHangUpSettle = std::chrono::seconds(2);

// Names and paths reach RAS as pointers to null-terminated text, so "a\0b" would arrive as "a" and
// address a different entry. The check has to come before the conversion's c_str() is used.
bool hasNUL(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

base::Error invalidPhonebook() {
  return base::Error("invalid phonebook path");
}

base::Error nameFieldError() {
  vpnconn::FieldErrors fe;
  fe.add("name", "contains invalid characters");
  return fe.error();
}

base::Error stepError(std::string_view step, const base::Error& cause) {
  return base::wrap(step, cause);
}

// Changes only the bytes a to z, so the multi-byte UTF-8 sequences of a localized device name pass
// through intact.
std::string asciiUpper(std::string s) {
  for (char& ch : s) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return s;
}

// Clears the whole arrays, 514 bytes each for 257 units, and not just the text up to its
// terminator. The members must be real arrays, because sizeof on a pointer would give the
// pointer's size.
template <class Record>
void wipeCredentials(Record& r) {
  base::wipe(r.szUserName, sizeof r.szUserName);
  base::wipe(r.szPassword, sizeof r.szPassword);
}

// Wipes the credential members of a RAS record when it goes out of scope,
// whichever way the function leaves.
template <class Record>
class CredentialWipe {
 public:
  // Declare the guard after the record: locals are destroyed in reverse order, so the record still
  // exists when the destructor wipes it.
  explicit CredentialWipe(Record& r) : r_(r) {}
  ~CredentialWipe() { wipeCredentials(r_); }
  CredentialWipe(const CredentialWipe&) = delete;
  CredentialWipe& operator=(const CredentialWipe&) = delete;

 private:
  Record& r_;
};

// DeviceKeyword stays empty because the entry holds a full device name, not the keyword. A spec
// read back therefore differs under == from a built one that has a keyword. The pre-shared-key bit
// shows up twice, inside Options2 and as UsePSK.
RASEntrySpec specFromEntry(const ras::EntryW& e) {
  RASEntrySpec s;
  s.Server = textFromUTF16(e.szLocalPhoneNumber);
  s.DeviceType = textFromUTF16(e.szDeviceType);
  s.Options = e.dwfOptions;
  s.Options2 = e.dwfOptions2;
  s.NetProtocols = e.dwfNetProtocols;
  s.FramingProtocol = e.dwFramingProtocol;
  s.EntryType = e.dwType;
  s.EncryptionType = e.dwEncryptionType;
  s.CustomAuthKey = e.dwCustomAuthKey;
  s.VpnStrategy = e.dwVpnStrategy;
  s.UsePSK = (e.dwfOptions2 & ras::EO2_UsePreSharedKey) != 0;
  return s;
}

}  // namespace

// The buffer length is passed in UTF-16 units (512), not bytes. When the lookup fails or yields
// only white space, the message ends after the number, as in "RAS error 623".
base::Error rasError(RasApi& api, std::uint32_t code) {
  std::u16string buffer(512, u'\0');
  std::string text;
  if (api.GetErrorString(code, buffer.data(), static_cast<std::uint32_t>(buffer.size())) == ras::Success) {
    text = base::trimmed(textFromUTF16(buffer));
  }
  std::string message = "RAS error " + std::to_string(code);
  if (!text.empty()) message += ": " + text;
  return base::Error::withDetail(std::move(message), RasError{code});
}

// The wide path is converted from the member, because the parameter has been moved from by then.
// This relies on phonebook_ being declared before phonebookW_ in the class.
RasPhonebook::RasPhonebook(std::shared_ptr<RasApi> api, std::string phonebook, Hooks hooks)
    : api_(std::move(api)),
      phonebook_(std::move(phonebook)),
      phonebookW_(base::utf16FromUTF8(phonebook_)),
      hooks_(std::move(hooks)) {
  if (!hooks_.sleep) hooks_.sleep = [](base::Duration d) { std::this_thread::sleep_for(d); };
}

base::Result<void> RasPhonebook::checkPhonebook() const {
  if (hasNUL(phonebook_)) return base::fail(invalidPhonebook());
  return base::ok();
}

// The keyword must be upper case, since it is searched for in the upper-cased device name. An
// enumeration that fails, finds nothing or stays too small after three tries gives the fallback
// name, for example "WAN Miniport (L2TP)", so the caller gets a name in every case.
std::string RasPhonebook::FindDevice(const std::string& keyword) const {
  std::vector<ras::DevInfoW> devices(kInitialDevices);
  for (int attempt = 0; attempt < 3; ++attempt) {
    for (auto& d : devices) {
      d = ras::DevInfoW{};
      d.dwSize = kDevInfoBytes;
    }
    // In and out value: it announces the array's size, at first 32 * 296 = 9472 bytes, and is read
    // as the needed size when RAS finds the array too small.
    std::uint32_t bytes = static_cast<std::uint32_t>(devices.size()) * kDevInfoBytes;
    std::uint32_t count = 0;
    const std::uint32_t rc = api_->EnumDevices(devices.data(), &bytes, &count);
    if (rc == ras::ErrorBufferTooSmall) {
      // One spare record covers a device that appears between two calls: 11840 bytes asked for
      // means 40 records, so 41 are allocated.
      devices.resize(bytes / kDevInfoBytes + 1);
      continue;
    }
    if (rc != ras::Success) break;
    // Keeps the loop inside the array whatever count is reported.
    count = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(devices.size()));
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::string type = textFromUTF16(devices[i].szDeviceType);
      const std::string name = textFromUTF16(devices[i].szDeviceName);
      if (base::equalFold(type, "vpn") && base::contains(asciiUpper(name), keyword)) return name;
    }
    break;
  }
  return "WAN Miniport (" + keyword + ")";
}

// A name with NUL, or one RAS does not know, is a successful lookup with Exists false; errors are
// kept for an invalid path and for calls that really failed. Each record size gets up to three
// attempts, so that the buffer can grow in between.
base::Result<RasEntryLookup> RasPhonebook::GetEntry(const std::string& name) const {
  if (auto ok = checkPhonebook(); !ok) return base::fail(ok.error());
  if (hasNUL(name)) return RasEntryLookup{};
  const std::u16string nameW = base::utf16FromUTF8(name);
  // Whole 8-byte words keep the record aligned however far the buffer grows.
  std::vector<std::uint64_t> buffer(kEntryBufferBytes / 8);
  for (const std::uint32_t size : ras::EntrySizes) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::fill(buffer.begin(), buffer.end(), 0);
      // dwSize is the first member of the record, so writing the first four bytes announces the
      // layout. It must be set again on each attempt because the fill above clears it.
      std::memcpy(buffer.data(), &size, sizeof size);
      std::uint32_t bytes = static_cast<std::uint32_t>(buffer.size() * 8);
      const std::uint32_t rc = api_->GetEntryProperties(phonebookArg(), nameW.c_str(), buffer.data(), &bytes);
      if (rc == ras::Success) {
        auto entry = std::make_unique<ras::EntryW>();
        // Only the part EntryW declares is copied. Fields beyond a shorter announced layout read
        // as zero, because the buffer was cleared before the call.
        std::memcpy(entry.get(), buffer.data(), std::min(sizeof(ras::EntryW), buffer.size() * 8));
        return RasEntryLookup{true, specFromEntry(*entry)};
      }
      if (rc == ras::ErrorBufferTooSmall) {
        // Rounds up to whole words and adds one spare: 9001 bytes become 9008 + 8 = 9016, or 1127
        // words. The max below keeps a smaller answer from shrinking the buffer.
        const std::size_t grown = (static_cast<std::size_t>(bytes) + 7) / 8 * 8 + 8;
        buffer.resize(std::max(buffer.size(), grown / 8));
        continue;
      }
      if (ras::isMissingEntry(rc)) return RasEntryLookup{};
      // Leaves only the attempts loop; the outer loop goes on with the next, shorter layout.
      if (rc == ras::ErrorInvalidSize) break;
      return base::fail(stepError("read Windows VPN entry", rasError(*api_, rc)));
    }
  }
  return base::fail(stepError("read Windows VPN entry", rasError(*api_, ras::ErrorInvalidSize)));
}

// The record starts zeroed, so settings the spec does not carry are written as zero. A server or
// device text that does not fit stops the call before RAS is asked to change anything.
base::Result<void> RasPhonebook::SetEntry(const std::string& name, const RASEntrySpec& spec) const {
  if (auto ok = checkPhonebook(); !ok) return ok;
  if (hasNUL(name)) return base::fail(nameFieldError());
  auto entry = std::make_unique<ras::EntryW>();
  ras::EntryW& e = *entry;
  e.dwfOptions = spec.Options;
  // UsePSK can only add the bit: if Options2 already contains it, a false UsePSK does not take it
  // away.
  e.dwfOptions2 = spec.Options2 | (spec.UsePSK ? ras::EO2_UsePreSharedKey : 0);
  e.dwfNetProtocols = spec.NetProtocols;
  e.dwFramingProtocol = spec.FramingProtocol;
  e.dwType = spec.EntryType;
  e.dwEncryptionType = spec.EncryptionType;
  e.dwCustomAuthKey = spec.CustomAuthKey;
  e.dwVpnStrategy = spec.VpnStrategy;
  if (auto r = copyUTF16(e.szLocalPhoneNumber, spec.Server, "server"); !r) return r;
  if (auto r = copyUTF16(e.szDeviceType, spec.DeviceType, "type"); !r) return r;
  if (auto r = copyUTF16(e.szDeviceName, FindDevice(spec.DeviceKeyword), "type"); !r) return r;
  const std::u16string nameW = base::utf16FromUTF8(name);
  for (const std::uint32_t size : ras::EntrySizes) {
    // The size in the record and the size argument must agree, so both change together on each
    // round.
    e.dwSize = size;
    const std::uint32_t rc = api_->SetEntryProperties(phonebookArg(), nameW.c_str(), &e, size);
    if (rc == ras::Success) return base::ok();
    if (rc == ras::ErrorInvalidSize) continue;
    return base::fail(stepError("create Windows VPN entry", rasError(*api_, rc)));
  }
  return base::fail(stepError("create Windows VPN entry", rasError(*api_, ras::ErrorInvalidSize)));
}

// Deleting an entry that does not exist succeeds, so the call can be repeated. A name with NUL
// counts as absent too, and RAS is not asked.
base::Result<void> RasPhonebook::DeleteEntry(const std::string& name) const {
  if (auto ok = checkPhonebook(); !ok) return ok;
  if (hasNUL(name)) return base::ok();
  const std::u16string nameW = base::utf16FromUTF8(name);
  const std::uint32_t rc = api_->DeleteEntry(phonebookArg(), nameW.c_str());
  if (rc == ras::Success || ras::isMissingEntry(rc)) return base::ok();
  return base::fail(stepError("delete Windows VPN entry", rasError(*api_, rc)));
}

// The secret always travels in szPassword; the mask tells RAS whether it is a password or a
// pre-shared key. The user name is copied only when the mask has CM_UserName and is otherwise
// ignored.
base::Result<void> RasPhonebook::SetCredentials(const std::string& name, std::uint32_t mask, const std::string& user,
                                                const std::string& secret) const {
  if (auto ok = checkPhonebook(); !ok) return ok;
  if (hasNUL(name)) return base::fail(nameFieldError());
  ras::CredentialsW creds{};
  // Set up before the first copy, so the early returns below wipe a half-filled record as well.
  CredentialWipe wipe(creds);
  creds.dwSize = sizeof creds;
  creds.dwMask = mask;
  if ((mask & ras::CM_UserName) != 0) {
    if (auto r = copyUTF16(creds.szUserName, user, "username"); !r) return r;
  }
  // Picks the field a copy error is reported on: a mask of 0x10 blames "l2tp.psk", a mask of 0x3
  // blames "password".
  const char* secretField = (mask & ras::CM_PreSharedKey) != 0 ? "l2tp.psk" : "password";
  if (auto r = copyUTF16(creds.szPassword, secret, secretField); !r) return r;
  const std::u16string nameW = base::utf16FromUTF8(name);
  const std::uint32_t rc = api_->SetCredentials(phonebookArg(), nameW.c_str(), &creds, false);
  if (rc != ras::Success) return base::fail(stepError("store Windows VPN credentials", rasError(*api_, rc)));
  return base::ok();
}

namespace {

// Fills the user name and password Windows saved for the entry named in
// params.szEntryName.
base::Result<void> readSavedCredentials(RasApi& api, const char16_t* phonebook, ras::DialParamsW& params) {
  for (const std::uint32_t size : ras::DialParamsSizes) {
    params.dwSize = size;
    bool passwordReturned = false;
    const std::uint32_t rc = api.GetEntryDialParams(phonebook, &params, &passwordReturned);
    if (rc == ras::Success) return base::ok();
    if (ras::isMissingEntry(rc)) return base::fail(vpnconn::ErrNotProvisioned);
    if (rc == ras::ErrorInvalidSize) continue;
    return base::fail(stepError("read saved Windows VPN credentials", rasError(api, rc)));
  }
  return base::fail(stepError("read saved Windows VPN credentials", rasError(api, ras::ErrorInvalidSize)));
}

// Blocks until RAS answers. Only ErrorInvalidSize leads to another attempt; a missing entry
// becomes ErrNotProvisioned, so callers can tell it from a failed dial.
base::Result<void> dialSync(RasApi& api, const char16_t* phonebook, ras::DialParamsW& params,
                            const std::function<void(base::Duration)>& sleep) {
  for (const std::uint32_t size : ras::DialParamsSizes) {
    params.dwSize = size;
    // Reset on each round, so a handle that was already hung up is not closed again.
    RasApi::Handle handle = 0;
    const std::uint32_t rc = api.Dial(phonebook, &params, &handle);
    if (rc == ras::Success) return base::ok();
    if (handle != 0) {
      // A failed dial can leave a half-open connection behind; close it and
      // give RAS time to release the port before the next attempt.
      api.HangUp(handle);
      sleep(kHangUpSettle);
    }
    if (rc == ras::ErrorInvalidSize) continue;
    if (ras::isMissingEntry(rc)) return base::fail(vpnconn::ErrNotProvisioned);
    return base::fail(stepError("dial Windows VPN entry", rasError(api, rc)));
  }
  return base::fail(stepError("dial Windows VPN entry", rasError(api, ras::ErrorInvalidSize)));
}

}  // namespace

// With an empty password the user argument is ignored and both saved credentials are loaded. If
// ctx ends while RAS is dialing, only the waiting stops: the dial is not canceled and may still
// connect afterwards.
base::Result<void> RasPhonebook::Dial(const base::Context& ctx, const std::string& name, const std::string& user,
                                      const std::string& password) const {
  if (auto ok = checkPhonebook(); !ok) return ok;
  // Shared because the task may still be using the record after this call has returned. It starts
  // zeroed, so the phone number, callback and domain fields stay empty.
  auto params = std::make_shared<ras::DialParamsW>();
  {
    ras::DialParamsW& p = *params;
    auto prepared = [&]() -> base::Result<void> {
      if (auto r = copyUTF16(p.szEntryName, name, "name"); !r) return r;
      if (!password.empty()) {
        if (auto r = copyUTF16(p.szUserName, user, "username"); !r) return r;
        return copyUTF16(p.szPassword, password, "password");
      }
      return readSavedCredentials(*api_, phonebookArg(), p);
    }();
    if (!prepared) {
      wipeCredentials(p);
      return prepared;
    }
  }
  // Last point at which a canceled call can stop without starting a dial.
  if (auto err = ctx.err()) {
    wipeCredentials(*params);
    return base::fail(stepError("dial Windows VPN entry", *err));
  }

  using Outcome = std::optional<base::Error>;
  // Room for one result lets the task deliver it and end even when nobody is receiving any more.
  auto result = std::make_shared<base::Channel<Outcome>>(1);
  // The task owns everything it touches, so it can outlive this call.
  std::thread([api = api_, phonebook = phonebook_, phonebookW = phonebookW_, params, result, sleep = hooks_.sleep,
               finished = hooks_.dialFinished] {
    // Built from the task's own copies; phonebookArg() would point into this object, which may be
    // gone by now.
    const char16_t* pb = phonebook.empty() ? nullptr : phonebookW.c_str();
    auto r = dialSync(*api, pb, *params, sleep);
    // Runs before the result is offered, so the credentials are already cleared when the caller
    // learns how the dial ended.
    wipeCredentials(*params);
    if (finished) finished(*params);
    result->tryOffer(r ? Outcome{} : Outcome{r.error()});
  }).detach();

  auto outcome = result->receive(ctx);
  // Two levels of optional: an empty outer value means nothing was received, while an empty inner
  // value means the dial succeeded.
  if (!outcome) {
    return base::fail(stepError("dial Windows VPN entry", ctx.err().value_or(base::ErrCanceled)));
  }
  if (*outcome) return base::fail(**outcome);
  return base::ok();
}

}  // namespace ras
