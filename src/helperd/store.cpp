/*
 * Keeps the helper's settings and the lock in force as two versioned JSON files and converts both
 * to and from their structs. Saving encodes the struct and replaces the file atomically; loading
 * reads the text, decodes it and checks every part, and tells "no file" (an empty optional) apart
 * from "a file that cannot be used" (an error). The settings store also remembers its last good
 * answer, guarded by a mutex and tied to the file's time and size, while the lock store reads its
 * file on each load.
 */
#include "helperd/store.h"

#include <mutex>
#include <system_error>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/text.h"
#include "netlock/json.h"

namespace helperd {

namespace {

// Both encoders write this as "v" and both decoders demand exactly it, so raising it makes the
// files already saved of both kinds unreadable unless the decoders learn the old number.
constexpr int kFormatVersion = 1;

// A missing file is "nothing saved"; anything else that fails is an error.
base::Result<std::optional<std::string>> readIfPresent(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    // exists() answers false both for a missing file and for a failed lookup; only `ec` tells them
    // apart. Without this test a folder that cannot be searched would pass for "nothing saved".
    if (ec) return base::fail("read " + base::utf8FromPath(file) + ": " + ec.message());
    return std::optional<std::string>{};
  }
  auto text = base::readFile(file);
  if (!text) return base::fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

base::Result<void> writeOwnerOnly(const std::filesystem::path& file, std::string_view data) {
  std::error_code ec;
  // Only a folder made here is narrowed to its owner; one that already exists keeps the
  // permissions it has.
  if (file.has_parent_path() && !std::filesystem::exists(file.parent_path(), ec)) {
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return base::fail("create " + base::utf8FromPath(file.parent_path()) + ": " + ec.message());
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all, ec);
  }
  return base::writeFileAtomic(file, data, {.mode = 0600});
}

// Removing a file that is not there sets no error, so Remove and Clear can be repeated.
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

// What tells one version of a file from the next without reading it: a
// replacement (the atomic write renames a new file in) changes the time
// and mostly the size.
struct FileStamp {
  // A missing file has the default stamp, so two looks at a missing file compare equal.
  bool exists = false;
  std::filesystem::file_time_type time{};
  std::uintmax_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

// An empty result means the file's state could not be told; Load then neither uses nor fills its
// cache.
std::optional<FileStamp> stampOf(const std::filesystem::path& file) {
  std::error_code ec;
  const auto st = std::filesystem::status(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
  if (!std::filesystem::exists(st)) return FileStamp{};
  FileStamp s{true, std::filesystem::last_write_time(file, ec), std::filesystem::file_size(file, ec)};
  if (ec) return std::nullopt;
  return s;
}

// Every connection is checked against the settings, refused callers too:
// the file is read again only when it has changed.
class FileSettingsStore final : public SettingsStore {
 public:
  explicit FileSettingsStore(std::filesystem::path file) : file_(std::move(file)) {}
  base::Result<std::optional<Settings>> Load() override {
    // The stamp is taken before the read. If the file is replaced in between, the new content is
    // kept under the old stamp and the next call reads again; taken afterwards, old content could
    // be kept under the new stamp.
    const auto stamp = stampOf(file_);
    // Some file systems keep whole seconds: a file changed in the last two
    // seconds is always read again.
    const bool settled = stamp && std::filesystem::file_time_type::clock::now() - stamp->time > std::chrono::seconds(2);
    {
      // The mutex covers only the cache, not the file access below, so one slow read does not hold
      // up the other callers. Two of them may read the file at once; each stores its content and
      // stamp together.
      std::lock_guard lock(mu_);
      if (settled && cached_ && cachedStamp_ == *stamp) return *cached_;
    }
    auto loaded = read();
    std::lock_guard lock(mu_);
    if (loaded && stamp) {
      cached_ = *loaded;
      cachedStamp_ = *stamp;
    } else {
      // Failures are not remembered: the old answer is dropped and the next call tries the file
      // again.
      cached_.reset();
    }
    return loaded;
  }
  // Leaves the cache alone: the write gives the file a fresh time, which makes the next Load read
  // it. A change made by another process is noticed in the same way.
  base::Result<void> Save(const Settings& s) override { return writeOwnerOnly(file_, EncodeSettings(s)); }
  base::Result<void> Remove() override { return removeIfPresent(file_); }

 private:
  base::Result<std::optional<Settings>> read() {
    auto text = readIfPresent(file_);
    if (!text) return base::fail(text.error());
    if (!*text) return std::optional<Settings>{};
    auto s = DecodeSettings(**text);
    if (!s) return base::fail(base::wrap("read " + base::utf8FromPath(file_), s.error()));
    return std::optional<Settings>(std::move(*s));
  }

  std::filesystem::path file_;
  std::mutex mu_;
  // The outer optional says whether anything is cached, the inner one whether there was a settings
  // file.
  std::optional<std::optional<Settings>> cached_;
  FileStamp cachedStamp_;
};

// Needs no mutex: its only member is the path, which does not change after construction.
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
  // Starts at a number that is no valid version, so a file that leaves "v" out is refused by
  // checkVersion.
  std::int64_t v = 0;
  auto r = base::readJsonObject(
      *j,
      {
          {"v", [&](const nlohmann::json& x) { return base::readJsonInt64(x, v); }},
          {"allowedPrincipal", [&](const nlohmann::json& x) { return base::readJsonString(x, s.AllowedPrincipal); }},
      },
      true);
  if (!r) return base::fail(r.error());
  // An empty principal is not refused here; Service::Authorized matches it to nobody.
  if (auto c = checkVersion(v); !c) return base::fail(c.error());
  return s;
}

// The key names have to stay in step with DecodeLockPlan. Empty lists are written as empty arrays,
// not left out.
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
  w.key("resolvers").beginArray();
  for (const auto& a : p.Resolvers) w.string(a.str());
  w.endArray();
  w.key("devices").beginArray();
  for (const auto& d : p.Devices) w.string(d);
  w.endArray();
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
  std::vector<std::string> resolvers;
  // Endpoints go through netlock's own policy decoder, which takes a whole object. Starting from
  // an empty one gives it an object even if the file has no "endpoints".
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
          {"resolvers", [&](const nlohmann::json& x) { return base::readJsonStringList(x, resolvers); }},
          {"devices", [&](const nlohmann::json& x) { return base::readJsonStringList(x, p.Devices); }},
          {"tunnelInterfaces",
           [&](const nlohmann::json& x) { return base::readJsonStringList(x, p.TunnelInterfaces); }},
      },
      true);
  if (!r) return base::fail(r.error());
  // Comes before the endpoints, addresses and names are interpreted, so a file of another version
  // is reported as such and not as a bad entry.
  if (auto c = checkVersion(v); !c) return base::fail(c.error());
  auto resolved = netlock::resolvedPolicyFromJson(policy, {.strict = true});
  if (!resolved) return base::fail(resolved.error());
  p.Endpoints = std::move(resolved->Endpoints);
  for (const auto& addrText : resolvers) {
    auto a = base::parseIPAddr(addrText);
    // One bad address fails the whole plan: the caller gets a complete plan or an error, not a
    // lock with entries left out.
    if (!a) return base::fail("invalid resolver address " + base::quote(addrText));
    p.Resolvers.push_back(*a);
  }
  // Earlier versions saved name patterns ("tun*"); no pattern is a
  // tunnel any more, so they go. Anything else that is no interface name
  // is a damaged record.
  std::erase_if(p.TunnelInterfaces, [](const std::string& t) { return t.ends_with('*'); });
  // Has to follow the removal above: "tun*" and "wg0" are down to "wg0" by now. Only tunnel names
  // were filtered; a pattern among the devices is still there and is checked like any other name.
  for (const auto* names : {&p.Devices, &p.TunnelInterfaces}) {
    for (const auto& t : *names) {
      if (!validInterfaceName(t)) return base::fail("invalid interface name " + base::quote(t));
    }
  }
  return p;
}

}  // namespace helperd
