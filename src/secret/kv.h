#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace secret {

// Reported when a key has no credential, by reading and by deleting.
extern const base::Error ErrNotFound;
// The OS keyring refuses values longer than kMaxValueSize bytes.
extern const base::Error ErrSetDataTooBig;
// No Secret Service (or Credential Manager) could be reached.
extern const base::Error ErrKeyringUnavailable;

// The service name every credential of the program is filed under.
inline constexpr std::string_view kServiceName = "Telvix";
// Largest value one credential can hold (a Windows generic credential blob).
inline constexpr std::size_t kMaxValueSize = 2560;

// A flat key/value view of the OS keyring; the chunking of large secrets
// works on it, and tests substitute an in-memory one. Values are bytes and
// may contain NUL (the chunk index starts with one).
class Kv {
 public:
  virtual ~Kv() = default;
  virtual base::Result<void> set(std::string_view key, std::string_view value) = 0;
  // ErrNotFound when the key has no value.
  virtual base::Result<std::string> get(std::string_view key) = 0;
  // ErrNotFound when the key has no value.
  virtual base::Result<void> remove(std::string_view key) = 0;
};

// The keyring of this platform: Credential Manager generic credentials on
// Windows, the Secret Service (libsecret) on Linux. Stateless; every call
// reaches the OS.
std::shared_ptr<Kv> osKeyring();

}  // namespace secret
