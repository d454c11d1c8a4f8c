#include <mutex>

#include "base/encoding.h"
#include "base/text.h"
#include "secret/chunked.h"
#include "secret/secret.h"

namespace secret {

const base::Error ErrNotFound("secret not found in keyring");
const base::Error ErrSetDataTooBig("data passed to Set was too big");
const base::Error ErrKeyringUnavailable("keyring is unavailable");
const base::Error ErrInvalidRef("invalid secret reference");
const base::Error ErrInvalidData("secret contains invalid data");
const base::Error ErrTooLarge("secret is larger than " + std::to_string(kMaxChunks * kChunkSize / 1024) + " KiB");
const base::Error ErrIndexInvalid("stored secret index is invalid");
const base::Error ErrIncomplete("stored secret is incomplete");
const base::Error ErrEntryUserRequired("entry and user required");

namespace {

// One lock for every KeyringStore of the process.
std::mutex& keyringMutex() {
  static std::mutex mu;
  return mu;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool validConnectionID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

bool validKind(std::string_view kind) {
  if (kind.empty() || kind.size() > 64 || kind[0] < 'a' || kind[0] > 'z') return false;
  for (char c : kind) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> keyForRef(const Ref& ref) {
  if (!validConnectionID(ref.ConnectionID) || !validKind(ref.Kind)) return base::fail(ErrInvalidRef);
  return "connection/" + ref.ConnectionID + "/" + ref.Kind;
}

KeyringStore::KeyringStore() : kv_(osKeyring()) {}
KeyringStore::KeyringStore(std::shared_ptr<Kv> kv) : kv_(std::move(kv)) {}

base::Result<void> KeyringStore::Set(const Ref& ref, std::string_view value) {
  auto key = keyForRef(ref);
  if (!key) return base::fail(key.error());
  std::lock_guard lock(keyringMutex());
  if (auto r = setChunked(*kv_, *key, value); !r) return base::fail(base::wrap("store connection secret", r.error()));
  return base::ok();
}

base::Result<std::string> KeyringStore::Get(const Ref& ref) {
  auto key = keyForRef(ref);
  if (!key) return base::fail(key.error());
  std::lock_guard lock(keyringMutex());
  auto v = getChunked(*kv_, *key);
  if (!v) return base::fail(base::wrap("read connection secret", v.error()));
  return v;
}

bool KeyringStore::Has(const Ref& ref) {
  auto v = Get(ref);
  if (!v) return false;
  base::wipe(*v);
  return true;
}

base::Result<void> KeyringStore::Delete(const Ref& ref) {
  auto key = keyForRef(ref);
  if (!key) return base::fail(key.error());
  std::lock_guard lock(keyringMutex());
  if (auto r = deleteChunked(*kv_, *key); !r) return base::fail(base::wrap("delete connection secret", r.error()));
  return base::ok();
}

base::Result<std::string> keyFor(std::string_view entry, std::string_view user) {
  const std::string_view e = base::trimSpace(entry);
  const std::string_view u = base::trimSpace(user);
  if (e.empty() || u.empty()) return base::fail(ErrEntryUserRequired);
  std::string key(e);
  key += '|';
  key += u;
  return key;
}

base::Result<std::string> GetPassword(Kv& kv, std::string_view entry, std::string_view user) {
  auto key = keyFor(entry, user);
  if (!key) return base::fail(key.error());
  return kv.get(*key);
}

bool HasPassword(Kv& kv, std::string_view entry, std::string_view user) {
  auto v = GetPassword(kv, entry, user);
  if (!v) return false;
  base::wipe(*v);
  return true;
}

base::Result<void> DeletePassword(Kv& kv, std::string_view entry, std::string_view user) {
  auto key = keyFor(entry, user);
  if (!key) return base::fail(key.error());
  return kv.remove(*key);
}

base::Result<std::string> GetPassword(std::string_view entry, std::string_view user) {
  return GetPassword(*osKeyring(), entry, user);
}
bool HasPassword(std::string_view entry, std::string_view user) {
  return HasPassword(*osKeyring(), entry, user);
}
base::Result<void> DeletePassword(std::string_view entry, std::string_view user) {
  return DeletePassword(*osKeyring(), entry, user);
}

}  // namespace secret
