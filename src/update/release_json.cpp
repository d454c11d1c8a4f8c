/*
 * Turns JSON text from the two update sources into plain structs: a list of GitHub releases or one
 * web manifest. Parsing comes first, then each object is read member by member through small typed
 * readers, and the first failure travels up through TRY and ends the whole decoding. Library
 * exceptions from parsing become error results, and types are checked before values are taken out.
 * Missing members are not errors here, so users of the structs must expect empty strings.
 */
#include "update/release_json.h"

#include <nlohmann/json.hpp>

namespace update {
namespace {

using nlohmann::json;

// Each reader leaves `out` unchanged for a missing or null member and fails
// for a member of another type.
base::Result<void> readString(const json& obj, const char* key, std::string& out, std::string_view where) {
  // A lookup in a value that is not an object finds nothing and would pass for a missing member.
  // That is why the decoders check is_object before calling the readers.
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::ok();
  if (!it->is_string()) {
    return base::fail("cannot decode " + std::string(where) + ": member \"" + key + "\" is not a string");
  }
  out = it->get<std::string>();
  return base::ok();
}

base::Result<void> readBool(const json& obj, const char* key, bool& out, std::string_view where) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::ok();
  // No conversion is attempted: the number 1 or the string "true" fails.
  if (!it->is_boolean()) {
    return base::fail("cannot decode " + std::string(where) + ": member \"" + key + "\" is not a boolean");
  }
  out = it->get<bool>();
  return base::ok();
}

// Calls `each` for every element of an array member.
template <class F>
base::Result<void> readArray(const json& obj, const char* key, std::string_view where, F&& each) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::ok();
  if (!it->is_array()) {
    return base::fail("cannot decode " + std::string(where) + ": member \"" + key + "\" is not an array");
  }
  // Stops at the first element that fails. What earlier elements added to the caller's vector
  // stays there, but the callers below drop the whole result on failure.
  for (const json& el : *it) {
    if (auto r = each(el); !r) return r;
  }
  return base::ok();
}

// The one place where the JSON library's exceptions for malformed text are caught and turned into
// an error.
base::Result<json> parse(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return base::fail(std::string("invalid JSON: ") + e.what());
  }
}

// Leaves the enclosing function with the error when expr fails. Building std::unexpected lets a
// Result<void> error leave a function that returns another Result type, such as decodeRelease.
#define TRY(expr)                       \
  if (auto r_ = (expr); !r_) {          \
    return std::unexpected(r_.error()); \
  }

base::Result<void> decodeGHAsset(const json& a, std::vector<GHAsset>& out) {
  if (!a.is_object()) return base::fail("cannot decode release: an asset is not an object");
  GHAsset asset;
  TRY(readString(a, "name", asset.name, "release asset"));
  TRY(readString(a, "browser_download_url", asset.browser_download_url, "release asset"));
  // Appended only after its members have been read, so the list never holds a half-filled asset.
  out.push_back(std::move(asset));
  return base::ok();
}

// An asset that lacks a member, for instance sigUrl, is still accepted with that string empty.
base::Result<void> decodeWebAsset(const json& a, std::vector<webAsset>& out) {
  if (!a.is_object()) return base::fail("cannot decode manifest: an asset is not an object");
  webAsset asset;
  TRY(readString(a, "os", asset.os, "manifest asset"));
  TRY(readString(a, "arch", asset.arch, "manifest asset"));
  TRY(readString(a, "name", asset.name, "manifest asset"));
  TRY(readString(a, "url", asset.url, "manifest asset"));
  TRY(readString(a, "sigUrl", asset.sigUrl, "manifest asset"));
  out.push_back(std::move(asset));
  return base::ok();
}

// Unknown members are ignored, but a single bad known member rejects the release, and through
// decodeReleases the whole list.
base::Result<GHRelease> decodeRelease(const json& obj) {
  if (!obj.is_object()) return base::fail("cannot decode releases: an element is not an object");
  GHRelease rel;
  TRY(readString(obj, "tag_name", rel.tag_name, "release"));
  TRY(readString(obj, "name", rel.name, "release"));
  TRY(readBool(obj, "prerelease", rel.prerelease, "release"));
  TRY(readBool(obj, "draft", rel.draft, "release"));
  TRY(readString(obj, "body", rel.body, "release"));
  TRY(readString(obj, "html_url", rel.html_url, "release"));
  std::string published;
  bool hasPublished = false;
  // readString cannot tell a missing member from an empty string, so presence is checked
  // separately. A missing or null date leaves published_at at its default, whereas an empty string
  // still goes to the date parser.
  if (const auto it = obj.find("published_at"); it != obj.end() && !it->is_null()) {
    hasPublished = true;
    TRY(readString(obj, "published_at", published, "release"));
  }
  if (hasPublished) {
    auto t = base::parseRFC3339(published);
    if (!t) return base::fail(base::wrap("cannot decode release: member \"published_at\"", t.error()));
    rel.published_at = *t;
  }
  TRY(readArray(obj, "assets", "release", [&](const json& a) { return decodeGHAsset(a, rel.assets); }));
  return rel;
}

}  // namespace

// All or nothing: one bad element discards the releases decoded before it. An empty array is a
// success with no releases, and the order of the document is kept.
base::Result<std::vector<GHRelease>> decodeReleases(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return base::fail(doc.error());
  if (!doc->is_array()) return base::fail("cannot decode releases: the document is not an array");
  std::vector<GHRelease> out;
  out.reserve(doc->size());
  for (const json& el : *doc) {
    auto rel = decodeRelease(el);
    if (!rel) return base::fail(rel.error());
    out.push_back(std::move(*rel));
  }
  return out;
}

// An empty object decodes successfully into a manifest with an empty version and no assets. Only a
// wrong type or malformed JSON fails.
base::Result<webManifest> decodeManifest(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return base::fail(doc.error());
  if (!doc->is_object()) return base::fail("cannot decode manifest: the document is not an object");
  webManifest m;
  TRY(readString(*doc, "version", m.version, "manifest"));
  TRY(readBool(*doc, "prerelease", m.prerelease, "manifest"));
  TRY(readString(*doc, "notes", m.notes, "manifest"));
  TRY(readArray(*doc, "assets", "manifest", [&](const json& a) { return decodeWebAsset(a, m.assets); }));
  return m;
}

}  // namespace update
