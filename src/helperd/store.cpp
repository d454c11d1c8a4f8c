#include "helperd/store.h"

#include <system_error>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "netlock/json.h"

namespace helperd {

namespace {

constexpr int kFormatVersion = 1;

// A missing file is "nothing saved"; anything else that fails is an error.
base::Result<std::optional<std::string>> readIfPresent(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (ec) return base::fail("read " + base::utf8FromPath(file) + ": " + ec.message());
    return std::optional<std::string>{};
  }
  auto text = base::readFile(file);
  if (!text) return base::fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

base::Result<void> writeOwnerOnly(const std::filesystem::path& file, std::string_view data) {
  std::error_code ec;
  if (file.has_parent_path() && !std::filesystem::exists(file.parent_path(), ec)) {
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return base::fail("create " + base::utf8FromPath(file.parent_path()) + ": " + ec.message());
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all, ec);
  }
  return base::writeFileAtomic(file, data, true);
}

base::Result<void> removeIfPresent(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (ec) return base::fail("remove " + base::utf8FromPath(file) + ": " + ec.message());
  return base::ok();
}

base::Result<void> checkVersion(std::int64_t v) {
  if (v != kFormatVersion) return base::fail("unsupported format version " + std::to_string(v));
  return base::ok();
}

class FileSettingsStore final : public SettingsStore {
 public:
  explicit FileSettingsStore(std::filesystem::path file) : file_(std::move(file)) {}
  base::Result<std::optional<Settings>> Load() override {
    auto text = readIfPresent(file_);
    if (!text) return base::fail(text.error());
    if (!*text) return std::optional<Settings>{};
    auto s = DecodeSettings(**text);
    if (!s) return base::fail(base::wrap("read " + base::utf8FromPath(file_), s.error()));
    return std::optional<Settings>(std::move(*s));
  }
  base::Result<void> Save(const Settings& s) override { return writeOwnerOnly(file_, EncodeSettings(s)); }
  base::Result<void> Remove() override { return removeIfPresent(file_); }

 private:
  std::filesystem::path file_;
};

class FileLockStore final : public LockStore {
 public:
  explicit FileLockStore(std::filesystem::path file) : file_(std::move(file)) {}
  base::Result<std::optional<LockPlan>> Load() override {
    auto text = readIfPresent(file_);
    if (!text) return base::fail(text.error());
    if (!*text) return std::optional<LockPlan>{};
    auto p = DecodeLockPlan(**text);
    if (!p) return base::fail(base::wrap("read " + base::utf8FromPath(file_), p.error()));
    return std::optional<LockPlan>(std::move(*p));
  }
  base::Result<void> Save(const LockPlan& p) override { return writeOwnerOnly(file_, EncodeLockPlan(p)); }
  base::Result<void> Clear() override { return removeIfPresent(file_); }

 private:
  std::filesystem::path file_;
};

}  // namespace

std::shared_ptr<SettingsStore> NewFileSettingsStore(std::filesystem::path file) {
  return std::make_shared<FileSettingsStore>(std::move(file));
}
std::shared_ptr<LockStore> NewFileLockStore(std::filesystem::path file) {
  return std::make_shared<FileLockStore>(std::move(file));
}

std::string EncodeSettings(const Settings& s) {
  base::JsonWriter w(base::JsonStyle{.indent = "  "});
  w.beginObject();
  w.key("v").number(kFormatVersion);
  w.key("allowedPrincipal").string(s.AllowedPrincipal);
  w.endObject();
  std::string out = w.take();
  out.push_back('\n');
  return out;
}

base::Result<Settings> DecodeSettings(std::string_view text) {
  auto j = base::parseJson(text);
  if (!j) return base::fail(j.error());
  Settings s;
  std::int64_t v = 0;
  auto r = base::readJsonObject(
      *j,
      {
          {"v", [&](const nlohmann::json& x) { return base::readJsonInt64(x, v); }},
          {"allowedPrincipal", [&](const nlohmann::json& x) { return base::readJsonString(x, s.AllowedPrincipal); }},
      },
      true);
  if (!r) return base::fail(r.error());
  if (auto c = checkVersion(v); !c) return base::fail(c.error());
  return s;
}

std::string EncodeLockPlan(const LockPlan& p) {
  base::JsonWriter w(base::JsonStyle{.indent = "  "});
  w.beginObject();
  w.key("v").number(kFormatVersion);
  w.key("endpoints").beginArray();
  for (const auto& e : p.Endpoints) netlock::writeJson(w, e);
  w.endArray();
  w.key("allowLAN").boolean(p.AllowLAN);
  w.key("allowDNS").boolean(p.AllowDNS);
  w.key("strict").boolean(p.Strict);
  w.key("tunnelInterfaces").beginArray();
  for (const auto& t : p.TunnelInterfaces) w.string(t);
  w.endArray();
  w.endObject();
  std::string out = w.take();
  out.push_back('\n');
  return out;
}

base::Result<LockPlan> DecodeLockPlan(std::string_view text) {
  auto j = base::parseJson(text);
  if (!j) return base::fail(j.error());
  if (!j->is_object()) return base::fail("expected an object");
  std::int64_t v = 0;
  LockPlan p;
  nlohmann::json policy = nlohmann::json::object();
  auto r = base::readJsonObject(
      *j,
      {
          {"v", [&](const nlohmann::json& x) { return base::readJsonInt64(x, v); }},
          {"endpoints",
           [&](const nlohmann::json& x) {
             policy["endpoints"] = x;
             return base::ok();
           }},
          {"allowLAN", [&](const nlohmann::json& x) { return base::readJsonBool(x, p.AllowLAN); }},
          {"allowDNS", [&](const nlohmann::json& x) { return base::readJsonBool(x, p.AllowDNS); }},
          {"strict", [&](const nlohmann::json& x) { return base::readJsonBool(x, p.Strict); }},
          {"tunnelInterfaces",
           [&](const nlohmann::json& x) { return base::readJsonStringList(x, p.TunnelInterfaces); }},
      },
      true);
  if (!r) return base::fail(r.error());
  if (auto c = checkVersion(v); !c) return base::fail(c.error());
  auto resolved = netlock::resolvedPolicyFromJson(policy, {.strict = true});
  if (!resolved) return base::fail(resolved.error());
  p.Endpoints = std::move(resolved->Endpoints);
  for (const auto& t : p.TunnelInterfaces) {
    if (!validInterfacePattern(t)) return base::fail("invalid tunnel interface pattern " + t);
  }
  return p;
}

}  // namespace helperd
