// Secrets beside the records.
#include "base/encoding.h"
#include "connstore/store.h"

namespace connstore {

base::Result<vpnconn::Secrets> LoadSecrets(secret::Store* sec, const vpnconn::Connection& conn) {
  vpnconn::Secrets out;
  if (sec == nullptr || conn.ID.empty()) return out;
  for (const std::string_view kind : vpnconn::AllSecretKinds) {
    const secret::Ref ref{conn.ID, std::string(kind)};
    auto v = sec->Get(ref);
    if (!v) {
      // Not found is no secret; anything else (a keyring that cannot be
      // read, a secret missing chunks) must not pass for one.
      if (base::is(v.error(), secret::ErrNotFound)) continue;
      for (auto& [k, s] : out) base::wipe(s);
      return base::fail(base::wrap("read " + std::string(kind) + " secret", v.error()));
    }
    out.emplace(std::string(kind), std::move(*v));
  }
  return out;
}

base::Result<void> SaveSecrets(secret::Store* sec, const vpnconn::Secrets& secrets, const vpnconn::Connection& conn) {
  if (sec == nullptr) return base::fail("secret store is unavailable");
  for (const auto& [kind, value] : secrets) {
    if (value.empty()) continue;
    if (auto r = sec->Set({conn.ID, kind}, value); !r)
      return base::fail(base::wrap("store " + kind + " secret", r.error()));
  }
  return base::ok();
}

}  // namespace connstore
