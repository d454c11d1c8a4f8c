// The Secret Service backend: one item per key in the default collection,
// found by a schema whose attributes carry the service name and the key.
// Values go through libsecret's binary interface because a chunk index
// begins with a NUL byte. There is deliberately no fallback: without a
// reachable Secret Service every operation fails.
#include <libsecret/secret.h>

#include <cstring>

#include "base/encoding.h"
#include "base/text.h"
#include "secret/kv.h"

namespace secret {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"app.telvix.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

const std::string& serviceName() {
  static const std::string s(kServiceName);
  return s;
}

struct GErrorHolder {
  GError* err = nullptr;
  ~GErrorHolder() {
    if (err != nullptr) g_error_free(err);
  }
};

// libsecret keeps one connection to the Secret Service for the whole
// process, bound to the daemon that answered first. A daemon started since
// (the first one crashed, a new login started another) is not that one,
// and every call fails with a D-Bus error naming the gone daemon. `call`
// is then made once more after the kept connection is dropped, which
// reaches the daemon running now. `call` fills the holder it is given.
template <class Call>
auto reconnecting(GErrorHolder& e, Call call) {
  auto r = call(e);
  if (e.err != nullptr && (e.err->domain == G_DBUS_ERROR || e.err->domain == G_IO_ERROR)) {
    g_clear_error(&e.err);
    secret_service_disconnect();
    r = call(e);
  }
  return r;
}

base::Error fromGError(const GError* err) {
  const std::string text = err->message != nullptr ? err->message : "unknown error";
  if (err->domain == SECRET_ERROR && err->code == SECRET_ERROR_IS_LOCKED) {
    return base::Error::wrapping("keyring is locked: " + text, base::Error(text));
  }
  if (err->domain == G_DBUS_ERROR || err->domain == G_IO_ERROR) {
    return base::Error::wrapping(ErrKeyringUnavailable.message() + ": " + text, ErrKeyringUnavailable);
  }
  return base::Error("keyring operation failed: " + text);
}

// Attribute values travel as D-Bus strings, which must be valid UTF-8
// without NUL.
base::Result<std::string> checkedKey(std::string_view key) {
  if (!base::validUTF8(key) || key.find('\0') != std::string_view::npos) {
    return base::fail("keyring key is not valid text");
  }
  return std::string(key);
}

class SecretServiceKv final : public Kv {
 public:
  base::Result<void> set(std::string_view key, std::string_view value) override {
    if (value.size() > kMaxValueSize) return base::fail(ErrSetDataTooBig);
    auto k = checkedKey(key);
    if (!k) return base::fail(k.error());
    // libsecret copies the bytes into its own non-pageable memory, which it
    // clears when the value is released.
    SecretValue* sv = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    const std::string label = serviceName() + ":" + *k;
    GErrorHolder e;
    const gboolean stored = reconnecting(e, [&](GErrorHolder& h) {
      return secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), sv, nullptr, &h.err,
                                               "service", serviceName().c_str(), "key", k->c_str(), nullptr);
    });
    secret_value_unref(sv);
    if (!stored) {
      if (e.err != nullptr) return base::fail(fromGError(e.err));
      return base::fail("keyring operation failed: the item was not stored");
    }
    return base::ok();
  }

  base::Result<std::string> get(std::string_view key) override {
    auto k = checkedKey(key);
    if (!k) return base::fail(k.error());
    GErrorHolder e;
    SecretValue* sv = reconnecting(e, [&](GErrorHolder& h) {
      SecretValue* found = secret_password_lookup_binary_sync(schema(), nullptr, &h.err, "service",
                                                              serviceName().c_str(), "key", k->c_str(), nullptr);
      if (h.err != nullptr && found != nullptr) {
        secret_value_unref(found);
        found = nullptr;
      }
      return found;
    });
    if (e.err != nullptr) {
      if (sv != nullptr) secret_value_unref(sv);
      return base::fail(fromGError(e.err));
    }
    if (sv == nullptr) return base::fail(ErrNotFound);
    gsize len = 0;
    const gchar* data = secret_value_get(sv, &len);
    std::string out(data, len);
    // Ours is the only reference to this freshly read value.
    base::wipe(const_cast<gchar*>(data), len);
    secret_value_unref(sv);
    return out;
  }

  base::Result<void> remove(std::string_view key) override {
    auto k = checkedKey(key);
    if (!k) return base::fail(k.error());
    GErrorHolder e;
    const gboolean removed = reconnecting(e, [&](GErrorHolder& h) {
      return secret_password_clear_sync(schema(), nullptr, &h.err, "service", serviceName().c_str(), "key", k->c_str(),
                                        nullptr);
    });
    if (e.err != nullptr) return base::fail(fromGError(e.err));
    if (!removed) return base::fail(ErrNotFound);
    return base::ok();
  }
};

}  // namespace

std::shared_ptr<Kv> osKeyring() {
  static const std::shared_ptr<Kv> kv = std::make_shared<SecretServiceKv>();
  return kv;
}

}  // namespace secret
