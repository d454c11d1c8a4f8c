#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ras/ras_types.h"

namespace ras {

// The Remote Access Service calls Telvix makes, one method per rasapi32
// function. Texts are null-terminated UTF-16; a null phonebook means the
// system's default phonebook. Every method returns the RAS result code.
// The real implementation loads rasapi32.dll on first use, so the program
// starts on systems without RAS (and answers a RAS error there).
class RasApi {
 public:
  // A RAS connection handle; 0 means none.
  using Handle = std::uintptr_t;

  virtual ~RasApi() = default;
  // RasGetEntryPropertiesW(phonebook, entry, buffer, &size, nullptr, nullptr).
  // `size` holds the buffer's byte size and receives the needed size on 603.
  virtual std::uint32_t GetEntryProperties(const char16_t* phonebook, const char16_t* entry, void* buffer,
                                           std::uint32_t* size) = 0;
  // RasSetEntryPropertiesW(phonebook, entry, entry record, size, nullptr, 0).
  virtual std::uint32_t SetEntryProperties(const char16_t* phonebook, const char16_t* entry, const void* record,
                                           std::uint32_t size) = 0;
  virtual std::uint32_t DeleteEntry(const char16_t* phonebook, const char16_t* entry) = 0;
  virtual std::uint32_t SetCredentials(const char16_t* phonebook, const char16_t* entry, ras::CredentialsW* creds,
                                       bool clear) = 0;
  virtual std::uint32_t GetEntryDialParams(const char16_t* phonebook, ras::DialParamsW* params,
                                           bool* passwordReturned) = 0;
  // RasDialW(nullptr, phonebook, params, 0, nullptr, &handle): synchronous.
  virtual std::uint32_t Dial(const char16_t* phonebook, ras::DialParamsW* params, Handle* handle) = 0;
  virtual std::uint32_t HangUp(Handle handle) = 0;
  // RasEnumDevicesW(devices, &bytes, &count). `bytes` holds the array's byte
  // size and receives the needed size on 603.
  virtual std::uint32_t EnumDevices(ras::DevInfoW* devices, std::uint32_t* bytes, std::uint32_t* count) = 0;
  // RasGetErrorStringW(code, buffer, units).
  virtual std::uint32_t GetErrorString(std::uint32_t code, char16_t* buffer, std::uint32_t units) = 0;
};

// The system's RAS (rasapi32.dll). Only in the Windows build.
std::shared_ptr<RasApi> NewPlatformRasApi();

}  // namespace ras
