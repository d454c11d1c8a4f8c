#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "secret/kv.h"

namespace secret {

extern const base::Error ErrInvalidRef;         // "invalid secret reference"
extern const base::Error ErrInvalidData;        // "secret contains invalid data"
extern const base::Error ErrTooLarge;           // "secret is larger than 62 KiB"
extern const base::Error ErrIndexInvalid;       // "stored secret index is invalid"
extern const base::Error ErrIncomplete;         // "stored secret is incomplete"
extern const base::Error ErrEntryUserRequired;  // "entry and user required"

// Address of one secret: a connection's 32-hex-digit ID and a secret kind
// such as "password".
struct Ref {
  std::string ConnectionID;
  std::string Kind;
};

// Where the rest of the program keeps connection secrets.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<void> Set(const Ref& ref, std::string_view value) = 0;
  // A missing secret fails with an error that is ErrNotFound (through any
  // wrapping); every other failure means the answer is unknown.
  virtual base::Result<std::string> Get(const Ref& ref) = 0;
  // True exactly when Get succeeds, so false does not tell a missing secret
  // from an unreadable keyring.
  virtual bool Has(const Ref& ref) = 0;
  // The same ErrNotFound rule as Get.
  virtual base::Result<void> Delete(const Ref& ref) = 0;
};

// The Store over the OS keyring, with large values chunked. Every operation
// of every instance is serialised by one process-wide lock, so a reader in
// this process never sees an index half switched by a writer.
class KeyringStore final : public Store {
 public:
  KeyringStore();
  // A store over another keyring (tests and benchmarks).
  explicit KeyringStore(std::shared_ptr<Kv> kv);

  base::Result<void> Set(const Ref& ref, std::string_view value) override;
  base::Result<std::string> Get(const Ref& ref) override;
  bool Has(const Ref& ref) override;
  base::Result<void> Delete(const Ref& ref) override;

 private:
  std::shared_ptr<Kv> kv_;
};

// "connection/<id>/<kind>", or ErrInvalidRef.
base::Result<std::string> keyForRef(const Ref& ref);

// The password of the first program versions, filed under the RAS entry
// name and user name, read without chunking and without the store's lock.
base::Result<std::string> GetPassword(std::string_view entry, std::string_view user);
bool HasPassword(std::string_view entry, std::string_view user);
base::Result<void> DeletePassword(std::string_view entry, std::string_view user);

// The same over a given keyring.
base::Result<std::string> GetPassword(Kv& kv, std::string_view entry, std::string_view user);
bool HasPassword(Kv& kv, std::string_view entry, std::string_view user);
base::Result<void> DeletePassword(Kv& kv, std::string_view entry, std::string_view user);

// "<entry>|<user>" with both parts trimmed, or ErrEntryUserRequired.
base::Result<std::string> keyFor(std::string_view entry, std::string_view user);

}  // namespace secret
