#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ras/ras_api.h"

namespace testsupport {

// An in-memory RAS: one phonebook of entries, stored credentials, a device
// list and a scripted dialler. Every call is recorded as "Name size" (or
// just "Name") so tests can check the order of the size fallbacks.
class FakeRasApi final : public ras::RasApi {
 public:
  struct Credential {
    std::uint32_t mask;
    std::u16string user;
    std::u16string secret;
  };
  struct DialStep {
    std::uint32_t code;
    Handle handle = 0;
  };

  // Record sizes the fake accepts; any other dwSize answers 632.
  std::set<std::uint32_t> entrySizes{6724, 5680, 5656, 5616};
  std::set<std::uint32_t> dialSizes{2108, 2112, 2096};
  std::map<std::u16string, ras::EntryW> entries;
  // GetEntryProperties answers 603 with this size while the buffer is smaller.
  std::uint32_t entryBytesNeeded = 0;
  // Codes answered before the normal behaviour, one per call.
  std::deque<std::uint32_t> getScript, setScript, deleteScript, credScript, savedScript;
  std::deque<DialStep> dialScript;  // when empty, a dial succeeds
  std::vector<Credential> credentials;
  std::vector<ras::DevInfoW> devices;
  std::deque<std::uint32_t> enumScript;
  std::map<std::uint32_t, std::u16string> messages;
  std::u16string savedUser, savedPassword;
  // Runs inside Dial before it answers (a test blocks the dial here).
  std::function<void()> duringDial;

  // Seen by the last Dial: the credential members as RAS got them.
  std::u16string dialUser, dialPassword;
  std::vector<Handle> hangUps;
  std::vector<std::string> calls;
  std::vector<std::u16string> phonebooks;  // phonebook argument per call ("<null>" for none)

  static std::u16string text(const char16_t* s) { return s == nullptr ? u"<null>" : std::u16string(s); }

  std::uint32_t GetEntryProperties(const char16_t* phonebook, const char16_t* entry, void* buffer,
                                   std::uint32_t* size) override {
    std::uint32_t dwSize = 0;
    std::memcpy(&dwSize, buffer, sizeof dwSize);
    if (auto r = take(getScript, "GetEntryProperties", dwSize, phonebook)) return *r;
    if (entrySizes.count(dwSize) == 0) return 632;
    if (*size < entryBytesNeeded) {
      *size = entryBytesNeeded;
      return 603;
    }
    auto it = entries.find(entry);
    if (it == entries.end()) return 623;
    std::memcpy(buffer, &it->second, std::min<std::size_t>(dwSize, *size));
    return 0;
  }

  std::uint32_t SetEntryProperties(const char16_t* phonebook, const char16_t* entry, const void* record,
                                   std::uint32_t size) override {
    const auto scripted = take(setScript, "SetEntryProperties", size, phonebook);
    if (entrySizes.count(size) == 0) return scripted.value_or(632);
    // A scripted failure still writes the entry, as a phonebook may hold
    // what it wrote before the call failed: callers must clean up after it.
    ras::EntryW e{};
    std::memcpy(&e, record, size);
    entries[entry] = e;
    return scripted.value_or(0);
  }

  std::uint32_t DeleteEntry(const char16_t* phonebook, const char16_t* entry) override {
    if (auto r = take(deleteScript, "DeleteEntry", 0, phonebook)) return *r;
    return entries.erase(entry) == 1 ? 0 : 623;
  }

  std::uint32_t SetCredentials(const char16_t* phonebook, const char16_t*, ras::CredentialsW* c, bool) override {
    credentials.push_back({c->dwMask, c->szUserName, c->szPassword});
    if (auto r = take(credScript, "SetCredentials", c->dwSize, phonebook)) return *r;
    return 0;
  }

  std::uint32_t GetEntryDialParams(const char16_t* phonebook, ras::DialParamsW* p, bool* returned) override {
    if (auto r = take(savedScript, "GetEntryDialParams", p->dwSize, phonebook)) return *r;
    if (dialSizes.count(p->dwSize) == 0) return 632;
    if (entries.count(p->szEntryName) == 0) return 623;
    std::copy(savedUser.begin(), savedUser.end(), p->szUserName);
    std::copy(savedPassword.begin(), savedPassword.end(), p->szPassword);
    *returned = true;
    return 0;
  }

  std::uint32_t Dial(const char16_t* phonebook, ras::DialParamsW* p, Handle* handle) override {
    if (duringDial) duringDial();
    std::lock_guard lock(mu_);
    record("Dial", p->dwSize, phonebook);
    dialUser = p->szUserName;
    dialPassword = p->szPassword;
    if (dialSizes.count(p->dwSize) == 0) return 632;
    if (dialScript.empty()) return 0;
    DialStep step = dialScript.front();
    dialScript.pop_front();
    *handle = step.handle;
    return step.code;
  }

  std::uint32_t HangUp(Handle handle) override {
    std::lock_guard lock(mu_);
    calls.push_back("HangUp");
    hangUps.push_back(handle);
    return 0;
  }

  std::uint32_t EnumDevices(ras::DevInfoW* out, std::uint32_t* bytes, std::uint32_t* count) override {
    if (auto r = take(enumScript, "EnumDevices", *bytes, nullptr)) return *r;
    const std::uint32_t needed = static_cast<std::uint32_t>(devices.size() * sizeof(ras::DevInfoW));
    if (*bytes < needed) {
      *bytes = needed;
      return 603;
    }
    std::copy(devices.begin(), devices.end(), out);
    *count = static_cast<std::uint32_t>(devices.size());
    return 0;
  }

  std::uint32_t GetErrorString(std::uint32_t code, char16_t* buffer, std::uint32_t units) override {
    auto it = messages.find(code);
    if (it == messages.end() || it->second.size() + 1 > units) return 1;
    std::copy(it->second.begin(), it->second.end(), buffer);
    buffer[it->second.size()] = u'\0';
    return 0;
  }

  static ras::DevInfoW device(const std::u16string& type, const std::u16string& name) {
    ras::DevInfoW d{};
    d.dwSize = sizeof d;
    std::copy(type.begin(), type.end(), d.szDeviceType);
    std::copy(name.begin(), name.end(), d.szDeviceName);
    return d;
  }

  std::vector<std::string> recorded() {
    std::lock_guard lock(mu_);
    return calls;
  }

 private:
  void record(const std::string& name, std::uint32_t size, const char16_t* phonebook) {
    calls.push_back(size == 0 ? name : name + " " + std::to_string(size));
    phonebooks.push_back(text(phonebook));
  }
  std::optional<std::uint32_t> take(std::deque<std::uint32_t>& script, const std::string& name, std::uint32_t size,
                                    const char16_t* phonebook) {
    std::lock_guard lock(mu_);
    record(name, size, phonebook);
    if (script.empty()) return std::nullopt;
    const std::uint32_t code = script.front();
    script.pop_front();
    return code;
  }

  std::mutex mu_;
};

}  // namespace testsupport
