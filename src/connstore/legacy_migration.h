#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "connstore/store.h"
#include "secret/secret.h"
#include "vpnconn/connection.h"

namespace connstore {

// The outcome of migrating the legacy profile. `error` may be set together
// with `created` and `conn` when the record was stored but the legacy
// password could not be removed afterwards.
struct MigrationResult {
  bool created = false;
  vpnconn::Connection conn;
  std::optional<base::Error> error;
};

// Moves the single profile of early versions (a RAS entry name and user
// name, the password in the OS keyring under the legacy key) into the
// store. The legacy password is deleted only after its copy has been read
// back and compared.
MigrationResult MigrateLegacy(Store& store, secret::Store* sec, std::string_view entry, std::string_view user);
// The same with the legacy password read from another keyring.
MigrationResult MigrateLegacy(Store& store, secret::Store* sec, secret::Kv& legacy, std::string_view entry,
                              std::string_view user);

}  // namespace connstore
