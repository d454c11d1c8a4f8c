/*
 * Keeps connection records in one JSON file with a full copy in memory. OpenStore resolves the
 * path, creates the directory and loads the file through decodeStoreFile; a store is handed out
 * only if that succeeds. Afterwards List and Get answer from the map under a shared lock, while
 * Put and Delete take the exclusive lock, change the map and rewrite the whole file through
 * saveLocked, undoing the map change if the write fails. Loading and encoding report the same
 * error for an oversized file.
 */
#include "connstore/store.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/fs.h"
#include "base/json_decode.h"
#include "base/text.h"

namespace connstore {
namespace {

const base::Error ErrStoreTooLarge("connection store exceeds size limit");

// Sorts by lower-cased name, compared byte-wise; the ID only separates
// records that the name rule would already have refused. Keys are folded
// once per record, not once per comparison.
void sortByName(std::vector<vpnconn::Connection>& conns) {
  // Pairs each folded name with its index in conns, so sorting swaps small keys and not whole
  // records.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(conns.size());
  for (std::size_t i = 0; i < conns.size(); ++i) keys.emplace_back(base::foldCase(conns[i].Name), i);
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return conns[a.second].ID < conns[b.second].ID;
  });
  std::vector<vpnconn::Connection> sorted;
  sorted.reserve(conns.size());
  // Moving starts only after the sort, because the comparator still reads the IDs in conns.
  for (const auto& k : keys) sorted.push_back(std::move(conns[k.second]));
  conns = std::move(sorted);
}

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where the first JSON value of `s` ends (just after it), found by scanning
// brackets and strings; npos when it does not end. Whether the value is
// well-formed is for the parser to say.
std::size_t firstValueEnd(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isJsonSpace(s[i])) ++i;
  if (i == s.size()) return std::string_view::npos;
  auto skipString = [&](std::size_t j) -> std::size_t {  // j at the opening quote
    for (++j; j < s.size(); ++j) {
      if (s[j] == '\\') {
        // Steps over the escaped character, so the quote in \" does not end the string.
        ++j;
      } else if (s[j] == '"') {
        return j + 1;
      }
    }
    return std::string_view::npos;
  };
  const char first = s[i];
  if (first == '"') return skipString(i);
  if (first != '{' && first != '[') {
    // A bare number or word runs until whitespace or punctuation: "12 x" ends at 2. A stray "}"
    // stops at once, and the parser then rejects the empty value.
    while (i < s.size() && !isJsonSpace(s[i]) && std::string_view(",:[]{}\"").find(s[i]) == std::string_view::npos) {
      ++i;
    }
    return i;
  }
  std::size_t depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    // Strings are skipped whole so that brackets inside them do not count: {"a":"}"} ends at 9,
    // not at 7.
    if (c == '"') {
      i = skipString(i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      // Bracket kinds are not matched against each other, so "[}" ends at 2 and is left for the
      // parser to refuse. Depth cannot drop below zero, as the scan starts on an opening bracket.
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return std::string_view::npos;
}

// The map is the working copy, and the file is read once, in load(). Changes made to the file by
// another process are therefore not seen, and the next save replaces them.
class JsonStore final : public Store {
 public:
  JsonStore(std::string path, std::shared_ptr<secret::Store> sec, std::shared_ptr<base::FileSystem> fs)
      : path_(std::move(path)), sec_(std::move(sec)), fs_(std::move(fs)) {}

  base::Result<void> load();

  std::vector<vpnconn::Connection> List() const override {
    std::shared_lock lock(mu_);
    std::vector<vpnconn::Connection> out;
    out.reserve(data_.size());
    for (const auto& [id, c] : data_) out.push_back(c);
    // The map is ordered by ID, so the copy is sorted by name before it is returned.
    sortByName(out);
    return out;
  }

  std::optional<vpnconn::Connection> Get(std::string_view id) const override {
    std::shared_lock lock(mu_);
    const auto it = data_.find(id);
    if (it == data_.end()) return std::nullopt;
    return it->second;
  }

  base::Result<void> Put(const vpnconn::Connection& conn) override;
  base::Result<void> Delete(std::string_view id) override;

 private:
  // The caller must hold mu_ exclusively: this reads the map and must not overlap another save.
  base::Result<void> saveLocked();
  void removeStaleTemps(const std::string& dir);

  // Lock order: this lock, then the secret store's own (Delete removes the
  // secrets while holding it).
  mutable std::shared_mutex mu_;
  const std::string path_;
  // May be null; Delete then removes the record alone.
  const std::shared_ptr<secret::Store> sec_;
  // Records are plain values, so every copy in or out is a deep copy.
  std::map<std::string, vpnconn::Connection, std::less<>> data_;
  const std::shared_ptr<base::FileSystem> fs_;
};

// Takes no lock, because OpenStore calls it before anyone else has the store. The map is filled
// only after the whole file has been decoded and checked.
base::Result<void> JsonStore::load() {
  auto info = fs_->inspect(path_);
  if (!info) return base::fail(base::wrap("inspect connection store", info.error()));
  // A store that has not been saved yet starts out empty.
  if (!info->exists) return base::ok();
  if (!info->regular) return base::fail("connection store must be a regular file");
  if (info->size > kStoreSizeLimit) return base::fail(ErrStoreTooLarge);

  auto file = fs_->openRead(path_);
  if (!file) return base::fail(base::wrap("open connection store", file.error()));
  // Asks for one byte above the limit, so that a file of exactly the limit can be told from a
  // longer one without reading all of it.
  auto data = (*file)->readAtMost(kStoreSizeLimit + 1);
  if (!data) return base::fail(base::wrap("open connection store", data.error()));
  // It grew after it was inspected.
  if (data->size() > kStoreSizeLimit) return base::fail(ErrStoreTooLarge);

  auto conns = decodeStoreFile(*data);
  if (!conns) return base::fail(conns.error());
  // Through the open file: the path may lead elsewhere by now.
  if (auto r = (*file)->restrict(); !r) {
    return base::fail(base::wrap("restrict connection store permissions", r.error()));
  }
  for (auto& c : *conns) {
    // The key is copied out first, since the record it comes from is moved in the same call.
    // Decoding has already refused duplicate IDs, so emplace drops nothing.
    std::string id = c.ID;
    data_.emplace(std::move(id), std::move(c));
  }
  return base::ok();
}

base::Result<void> JsonStore::saveLocked() {
  std::vector<vpnconn::Connection> conns;
  conns.reserve(data_.size());
  for (const auto& [id, c] : data_) conns.push_back(c);
  auto encoded = encodeStoreFile(std::move(conns));
  if (!encoded) return base::fail(encoded.error());

  const std::filesystem::path target = base::pathFromUTF8(path_);
  // On failure this returns before the clean-up below, which runs only once the new file is in
  // place.
  if (auto r = base::writeFileAtomic(*fs_, target, *encoded, {0600, "connection store"}); !r) return r;
  removeStaleTemps(base::utf8FromPath(target.parent_path()));
  return base::ok();
}

// A process killed in the middle of a save leaves its temporary file
// behind; the next successful save clears them away. The file itself is
// complete by now, so a failure here is not the caller's concern.
void JsonStore::removeStaleTemps(const std::string& dir) {
  auto names = fs_->list(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (base::isAtomicWriteTemp(name, base::pathFromUTF8(path_)))
      (void)fs_->remove(base::utf8FromPath(base::pathFromUTF8(dir) / base::pathFromUTF8(name)));
  }
}

base::Result<void> JsonStore::Put(const vpnconn::Connection& conn) {
  if (conn.ID.empty()) return base::fail("connection ID is required");
  if (auto r = conn.Validate(); !r) return r;

  std::unique_lock lock(mu_);
  for (const auto& [id, c] : data_) {
    // The record's own ID is left out, so it can be updated under its present name. Another record
    // called "home" blocks "Home", the same rule decodeStoreFile applies when loading.
    if (id != conn.ID && base::equalFold(c.Name, conn.Name)) {
      return base::fail("a connection named " + base::quote(conn.Name) + " already exists");
    }
  }
  // Keeps the old record for the rollback; when there is none, undoing the change means erasing
  // the new entry.
  std::optional<vpnconn::Connection> previous;
  if (const auto it = data_.find(conn.ID); it != data_.end()) previous = it->second;
  data_.insert_or_assign(conn.ID, conn);
  auto saved = saveLocked();
  if (!saved) {
    if (previous) {
      data_.insert_or_assign(conn.ID, std::move(*previous));
    } else {
      data_.erase(conn.ID);
    }
  }
  return saved;
}

base::Result<void> JsonStore::Delete(std::string_view id) {
  std::unique_lock lock(mu_);
  const auto it = data_.find(id);
  // Deleting an unknown ID succeeds without touching the secrets or the file.
  if (it == data_.end()) return base::ok();
  if (sec_) {
    // Only a secret the keyring reports as not found is absent. A keyring
    // that cannot be read fails the delete before the record goes, so no
    // secret is left without its record.
    for (const std::string_view kind : vpnconn::AllSecretKinds) {
      const secret::Ref ref{std::string(id), std::string(kind)};
      // Treating "not found" as success lets a delete that stopped halfway through the kinds be
      // repeated.
      if (auto r = sec_->Delete(ref); !r && !base::is(r.error(), secret::ErrNotFound)) {
        return base::fail(base::wrap("delete connection secret", r.error()));
      }
    }
  }
  vpnconn::Connection removed = std::move(it->second);
  data_.erase(it);
  auto saved = saveLocked();
  if (!saved) {
    // Puts the record back in the map after a failed write; the key is copied before the record is
    // moved.
    std::string key = removed.ID;
    data_.emplace(std::move(key), std::move(removed));
  }
  return saved;
}

base::Result<std::string> defaultStorePath(base::FileSystem& fs) {
  auto dir = fs.userConfigDir();
  if (!dir) return base::fail(base::wrap("find user config directory", dir.error()));
  const std::filesystem::path p = base::pathFromUTF8(*dir) / "Telvix" / "connections.json";
  return base::utf8FromPath(p);
}

}  // namespace

base::Result<std::string> DefaultStorePath() {
  return defaultStorePath(*base::NewPlatformFileSystem());
}

base::Result<std::shared_ptr<Store>> OpenStore(std::string_view path, std::shared_ptr<secret::Store> sec) {
  return OpenStore(path, std::move(sec), base::NewPlatformFileSystem());
}

base::Result<std::shared_ptr<Store>> OpenStore(std::string_view path, std::shared_ptr<secret::Store> sec,
                                               std::shared_ptr<base::FileSystem> fs) {
  std::string p(path);
  if (p.empty()) {
    auto def = defaultStorePath(*fs);
    if (!def) return base::fail(def.error());
    p = std::move(*def);
  }
  // The path is made absolute once, so a later change of working directory does not send saves
  // elsewhere.
  auto abs = fs->absolute(p);
  if (!abs) return base::fail(base::wrap("resolve connection store path", abs.error()));
  const std::string dir = base::utf8FromPath(base::pathFromUTF8(*abs).parent_path());
  if (auto r = fs->makeDirs(dir); !r) return base::fail(base::wrap("create connection store directory", r.error()));

  auto store = std::make_shared<JsonStore>(*abs, std::move(sec), std::move(fs));
  // A file that cannot be read or decoded yields no store, so no later Put can overwrite it with
  // an almost empty one.
  if (auto r = store->load(); !r) return base::fail(r.error());
  return std::shared_ptr<Store>(std::move(store));
}

base::Result<std::string> encodeStoreFile(std::vector<vpnconn::Connection> conns, std::size_t limit) {
  // conns is the function's own copy. Sorting it makes the order in the file depend on the records
  // and not on how the caller held them.
  sortByName(conns);
  base::JsonWriter w({"  ", true});
  w.beginObject();
  w.key("v").number(kStoreVersion);
  w.key("connections").beginArray();
  for (const auto& c : conns) writeJson(w, c);
  w.endArray();
  w.endObject();
  std::string out = w.take();
  out += '\n';
  // The line feed counts: a file this function writes must be one that
  // loading accepts.
  if (out.size() > limit) return base::fail(ErrStoreTooLarge);
  return out;
}

base::Result<std::vector<vpnconn::Connection>> decodeStoreFile(std::string_view data) {
  // Cutting off the first value lets text after it be reported as trailing data and not as a
  // syntax error. When no end is found, the parser gets the whole input and reports what is wrong.
  const std::size_t end = firstValueEnd(data);
  const std::string_view value = end == std::string_view::npos ? data : data.substr(0, end);
  auto parsed = base::parseJson(value);
  if (!parsed) return base::fail(base::wrap("decode connection store", parsed.error()));

  std::int64_t version = 0;
  std::vector<vpnconn::Connection> conns;
  auto read = base::readJsonObject(
      *parsed,
      {{"v", [&](const nlohmann::json& j) { return base::readJsonInt64(j, version); }},
       {"connections",
        [&](const nlohmann::json& j) {
          return base::readJsonList<vpnconn::Connection>(
              j, conns, [](const nlohmann::json& item) { return vpnconn::connectionFromJson(item, {.strict = true}); });
        }}},
      true);
  if (!read) return base::fail(base::wrap("decode connection store", read.error()));

  // Whitespace may follow the value, as the line feed written by encodeStoreFile does; a second
  // value may not.
  for (const char c : data.substr(value.size())) {
    if (!isJsonSpace(c)) return base::fail("connection store contains trailing data");
  }
  // The version must match exactly; neither older nor newer files are converted.
  if (version != kStoreVersion) return base::fail("unsupported connection store version " + std::to_string(version));

  std::set<std::string, std::less<>> ids;
  std::set<std::string, std::less<>> names;
  for (const auto& c : conns) {
    auto valid = c.Validate();
    // The empty ID is tested apart from Validate(), as in Put. The first bad record fails the
    // whole file, and the error carries its ID, name and, where available, field errors.
    if (c.ID.empty() || !valid) {
      InvalidStoredConnection detail{c.ID, c.Name, {}};
      if (!valid) {
        if (const auto* fe = valid.error().as<vpnconn::FieldErrors>()) detail.Errors = *fe;
      }
      return base::fail(base::Error::withDetail("connection store contains an invalid connection", std::move(detail)));
    }
    if (ids.contains(c.ID)) return base::fail("connection store contains duplicate IDs");
    // Names are compared folded, so "Home" and "HOME" count as duplicates, while IDs must differ
    // only as exact strings.
    const std::string folded = base::foldCase(c.Name);
    if (names.contains(folded)) return base::fail("connection store contains duplicate names");
    ids.insert(c.ID);
    names.insert(folded);
  }
  return conns;
}

}  // namespace connstore
