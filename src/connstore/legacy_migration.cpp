/*
 * Copies one old-style VPN profile, an entry name, a user name and possibly a keyring password,
 * into the connection store. MigrateLegacy reads the password, looks for a record that already
 * stands for the profile, and otherwise creates one. For a new record the order is secret first,
 * record second, removal of the legacy password last, so a failure before the last step leaves the
 * old password in place. Running it again after a failed removal finds the stored record and
 * retries the copy and the removal.
 */
#include "connstore/legacy_migration.h"

#include "base/encoding.h"
#include "base/text.h"
#include "vpnconn/profile_name.h"

namespace connstore {
namespace {

// Writes the migrated password and reads it back, so that the legacy copy
// is deleted only once an identical copy is known to exist.
base::Result<void> storeMigratedPassword(secret::Store& sec, const std::string& id, std::string_view kind,
                                         const std::string& value) {
  const secret::Ref ref{id, std::string(kind)};
  if (auto r = sec.Set(ref, value); !r) return base::fail(base::wrap("store migrated VPN password", r.error()));
  auto back = sec.Get(ref);
  if (!back) {
    (void)sec.Delete(ref);
    return base::fail(base::wrap("verify migrated VPN password", back.error()));
  }
  const bool same = *back == value;
  // Clears the plaintext that was read back before either return below.
  base::wipe(*back);
  if (!same) {
    (void)sec.Delete(ref);
    return base::fail("verify migrated VPN password: value mismatch");
  }
  return base::ok();
}

}  // namespace

MigrationResult MigrateLegacy(Store& store, secret::Store* sec, std::string_view entry, std::string_view user) {
  return MigrateLegacy(store, sec, *secret::osKeyring(), entry, user);
}

MigrationResult MigrateLegacy(Store& store, secret::Store* sec, secret::Kv& legacy, std::string_view entryIn,
                              std::string_view userIn) {
  MigrationResult res;
  const std::string entry = base::trimmed(entryIn);
  const std::string user = base::trimmed(userIn);
  if (entry.empty()) return res;

  std::optional<std::string> password;
  // A missing password is not an error: the record is migrated without one, and then no secret
  // store is needed.
  if (secret::HasPassword(legacy, entry, user)) {
    auto p = secret::GetPassword(legacy, entry, user);
    if (!p) {
      res.error = base::wrap("read legacy VPN password", p.error());
      return res;
    }
    password = std::move(*p);
  }
  // Wipes the password on each way out of the function, early error returns included.
  struct PasswordWiper {
    std::optional<std::string>& p;
    ~PasswordWiper() {
      if (p) base::wipe(*p);
    }
  } wiper{password};

  auto removeLegacy = [&]() -> std::optional<base::Error> {
    if (auto r = secret::DeletePassword(legacy, entry, user); !r) {
      return base::wrap("remove legacy VPN password", r.error());
    }
    return std::nullopt;
  };

  for (const vpnconn::Connection& c : store.List()) {
    // Managed records never match, and the user name must equal the trimmed legacy one exactly. On
    // a match `created` stays false.
    if (c.Managed || !vpnconn::ConnectionNamedBy(c, entry) || c.Username != user) continue;
    res.conn = c;
    if (password) {
      if (sec == nullptr) {
        res.error = base::Error("connection secret store is unavailable");
      } else if (auto r = storeMigratedPassword(*sec, c.ID, vpnconn::SecretPassword, *password); !r) {
        res.error = r.error();
      } else {
        res.error = removeLegacy();
      }
    }
    return res;
  }

  auto id = vpnconn::NewID();
  if (!id) {
    res.error = base::wrap("create connection ID", id.error());
    return res;
  }
  // A display text ("OpenVPN: home") names the profile "home" of that kind;
  // the record keeps the kind so the same profile is watched.
  vpnconn::ProfileName named = vpnconn::ParseProfileName(entry);
  vpnconn::Connection conn;
  conn.ID = *id;
  conn.Name = std::move(named.name);
  conn.Type = std::move(named.type);
  conn.Username = user;
  if (password) {
    if (sec == nullptr) {
      res.error = base::Error("connection secret store is unavailable");
      return res;
    }
    if (auto r = storeMigratedPassword(*sec, conn.ID, vpnconn::SecretPassword, *password); !r) {
      res.error = r.error();
      return res;
    }
  }
  if (auto r = store.Put(conn); !r) {
    // The record was refused, for example because another has the same name, so the new secret
    // would belong to nothing. sec is not null here: a password without a store has already
    // returned above.
    if (password) (void)sec->Delete({conn.ID, std::string(vpnconn::SecretPassword)});
    res.error = base::wrap("save migrated connection", r.error());
    return res;
  }
  res.created = true;
  res.conn = std::move(conn);
  if (password) res.error = removeLegacy();
  return res;
}

}  // namespace connstore
