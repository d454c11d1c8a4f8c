#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "secret/secret.h"
#include "vpnconn/connection.h"

namespace base {
class FileSystem;
}

namespace connstore {

// The connection definitions of the program, kept in one JSON file with
// their secrets beside them in a secret store. Records handed out and
// taken in are independent copies.
class Store {
 public:
  virtual ~Store() = default;
  // Every record, sorted by lower-cased name.
  virtual std::vector<vpnconn::Connection> List() const = 0;
  // One record by ID; nullopt when there is none.
  virtual std::optional<vpnconn::Connection> Get(std::string_view id) const = 0;
  // Inserts or replaces the record with the same ID, then saves the file.
  virtual base::Result<void> Put(const vpnconn::Connection& conn) = 0;
  // Removes the record and its secrets, then saves. An unknown ID is no
  // error. A secret that cannot be deleted, or whose state cannot be read,
  // fails the call with the record kept.
  virtual base::Result<void> Delete(std::string_view id) = 0;
};

// Carried by the error "connection store contains an invalid connection"
// (err.as<InvalidStoredConnection>()): the first record refused, by its ID
// and name as the file has them, and its field errors (empty for a record
// whose only fault is a missing ID).
struct InvalidStoredConnection {
  std::string ID;
  std::string Name;
  vpnconn::FieldErrors Errors;
};

// Opens the store file at `path` (empty: the default location, the user's
// configuration folder + "Telvix/connections.json"; relative: against the
// current folder). A missing file is an empty store. `sec` may be null;
// then Delete removes no secrets.
base::Result<std::shared_ptr<Store>> OpenStore(std::string_view path, std::shared_ptr<secret::Store> sec);
// The same over another file system layer (tests inject failures with it).
base::Result<std::shared_ptr<Store>> OpenStore(std::string_view path, std::shared_ptr<secret::Store> sec,
                                               std::shared_ptr<base::FileSystem> fs);

// The default location of the store file.
base::Result<std::string> DefaultStorePath();

// Every secret of `conn` the secret store holds, read in the fixed order of
// the secret kinds. Empty without a secret store or without an ID. A kind
// whose read fails with secret::ErrNotFound is absent; any other read
// failure fails the whole call.
base::Result<vpnconn::Secrets> LoadSecrets(secret::Store* sec, const vpnconn::Connection& conn);
// Writes every non-empty secret of the map under the connection's ID. An
// empty value does not delete a stored secret.
base::Result<void> SaveSecrets(secret::Store* sec, const vpnconn::Secrets& secrets, const vpnconn::Connection& conn);

// Store file codec, shared with the fuzz target and tests.
inline constexpr std::size_t kStoreSizeLimit = 10 * 1024 * 1024;
inline constexpr std::int64_t kStoreVersion = 1;
// The file content for these records: version 1, records sorted by
// lower-cased name, two-space indent, HTML-safe escapes, final line feed.
// Fails when the result, line feed included, would exceed `limit`.
base::Result<std::string> encodeStoreFile(std::vector<vpnconn::Connection> conns, std::size_t limit = kStoreSizeLimit);
// The records of a store file in file order, checked as at load time
// (strict members, no trailing data, version, validity, unique IDs and
// names). The size limit is the caller's business.
base::Result<std::vector<vpnconn::Connection>> decodeStoreFile(std::string_view data);

}  // namespace connstore
