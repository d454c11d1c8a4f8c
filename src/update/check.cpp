/*
 * Asks a release source whether a newer version exists and which file this platform should
 * download. `CheckForUpdate` picks the source: GitHub when a repository is set, otherwise the
 * website manifest. Both paths make one size-limited GET, decode the JSON and hand it to a
 * function that does no I/O (`resultFromReleases` or `resultFromManifest`), which compares
 * versions, selects the asset and fills the `Result`. Nothing is downloaded or written to disk
 * here, and no state is kept between calls.
 */
#include <algorithm>

#include "base/text.h"
#include "update/archive.h"
#include "update/release_json.h"
#include "update/update.h"
#include "version/version.h"

namespace update {
namespace {

// These limits, 16 MiB and 1 MiB, go into `Request::maxBodyBytes`, so a longer answer fails the
// request instead of filling memory.
constexpr std::uint64_t kMaxReleasesBytes = 16u << 20;
constexpr std::uint64_t kMaxManifestBytes = 1u << 20;

// Accepts the body of a 200 answer only.
class OkBodySink final : public ResponseSink {
 public:
  bool start(int status) override { return status == 200; }
  base::Result<void> write(std::string_view chunk) override {
    body.append(chunk);
    return base::ok();
  }
  std::string body;
};

struct Fetched {
  int status = 0;
  std::string body;
};

// A status other than 200 is not an error here. The sink refuses that body, `Get` still succeeds,
// and the caller receives the status with an empty body, so it must test `status` before decoding.
base::Result<Fetched> fetch(const base::Context& ctx, HTTPClient& client, const std::string& url,
                            std::vector<Header> headers, std::uint64_t limit) {
  Request req;
  req.url = url;
  req.headers = std::move(headers);
  req.maxBodyBytes = limit;
  OkBodySink sink;
  auto status = client.Get(ctx, req, sink);
  if (!status) return base::fail(status.error());
  return Fetched{*status, std::move(sink.body)};
}

std::string sigURLFor(const std::vector<GHAsset>& assets, const std::string& assetName) {
  // An empty name means no asset was chosen. Without this return the prefix test below would
  // accept the first ".sig" file, because every name starts with the empty string.
  if (assetName.empty()) return {};
  for (const GHAsset& a : assets) {
    if (a.name == assetName + ".sig" || a.name == assetName + ".ed25519") return a.browser_download_url;
    if (base::endsWith(base::asciiLower(a.name), ".sig") && base::startsWith(a.name, assetName)) {
      return a.browser_download_url;
    }
  }
  return {};
}

// Only the first three dot-separated parts count; a part that is not all
// decimal digits counts as 0.
std::uint64_t versionPart(std::string_view p) {
  if (p.empty()) return 0;
  std::uint64_t n = 0;
  for (const char c : p) {
    if (c < '0' || c > '9') return 0;
    // Saturate: a part longer than any real version still compares as large.
    if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    // The guard above lets n be at most 1844674407370955160 here, so adding a 9 gives
    // 18446744073709551609, which still fits in 64 bits.
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Names are lower-cased by the callers.
bool isSignatureName(std::string_view n) {
  return base::endsWith(n, ".sig") || base::endsWith(n, ".ed25519");
}
// Plain "win" is not tested, since it would also match "darwin".
bool isWindowsName(std::string_view n) {
  return base::endsWith(n, ".exe") || base::contains(n, "windows") || base::contains(n, "win64") ||
         base::contains(n, "win32");
}
bool isLinuxName(std::string_view n) {
  return base::contains(n, "linux");
}

// The manifest names the platform of each asset; "arch" empty means any.
bool manifestAssetFits(const webAsset& a, Platform platform) {
  const std::string_view os = platform == Platform::Windows ? "windows" : "linux";
  return base::equalFold(a.os, os) && (a.arch.empty() || base::equalFold(a.arch, "amd64"));
}

std::vector<std::uint64_t> versionParts(std::string_view v) {
  std::string s = base::asciiLower(v);
  if (base::startsWith(s, "v")) s.erase(0, 1);
  std::vector<std::string> parts = base::split(s, ".");
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < 3; ++i) out.push_back(i < parts.size() ? versionPart(parts[i]) : 0);
  return out;
}

base::Result<Result> checkFromGitHub(const base::Context& ctx, const Options& options) {
  std::shared_ptr<HTTPClient> client = options.HTTPClient;
  // The 15 second limit applies to this fallback client; a client supplied in the options keeps
  // its own time-out, and `ctx` bounds the request in both cases.
  if (!client) client = NewDefaultHTTPClient(std::chrono::seconds(15));
  std::string api = base::trimmed(options.APIBaseURL);
  if (api.empty()) api = TELVIX_UPDATE_GITHUB_API;
  while (base::endsWith(api, "/")) api.pop_back();
  const std::string url = api + "/repos/" + options.Repo + "/releases";

  auto got = fetch(ctx, *client, url, {{"Accept", "application/vnd.github+json"}}, kMaxReleasesBytes);
  if (!got) return base::fail(got.error());
  if (got->status != 200) return base::fail("github api returned " + std::to_string(got->status));
  auto releases = decodeReleases(got->body);
  if (!releases) return base::fail(releases.error());
  return resultFromReleases(std::move(*releases), options.Channel, runningVersion(), options.Platform);
}

base::Result<Result> checkFromWebsite(const base::Context& ctx, const Options& options) {
  std::string base = base::trimmed(options.BaseURL);
  if (base.empty()) return base::fail("base url is empty");
  if (!base::endsWith(base, "/")) base += "/";
  const std::string url = base + "manifest.json";

  std::shared_ptr<HTTPClient> client = options.HTTPClient;
  if (!client) client = NewDefaultHTTPClient(std::chrono::seconds(10));
  auto got = fetch(ctx, *client, url, {}, kMaxManifestBytes);
  if (!got) return base::fail(got.error());
  if (got->status != 200) return base::fail("manifest status " + std::to_string(got->status));
  auto manifest = decodeManifest(got->body);
  if (!manifest) return base::fail(manifest.error());
  return resultFromManifest(*manifest, url, runningVersion(), options.Platform);
}

}  // namespace

std::string runningVersion() {
  return version::FullVersion();
}

// Blank input becomes "v0.0.0", which compares lower than a version with a nonzero part among its
// first three. An existing "v" or "V" is kept as written; "1.2.3" becomes "v1.2.3".
std::string normalizeVersion(std::string_view v) {
  std::string s = base::trimmed(v);
  if (s.empty()) return "v0.0.0";
  if (s[0] == 'v' || s[0] == 'V') return s;
  return "v" + s;
}

// Parts are compared as numbers from left to right, so 1.9.0 is less than 1.10.0, which a text
// comparison would get wrong. Equal versions give false, so running the latest release reports no
// update.
bool versionLess(std::string_view a, std::string_view b) {
  const auto pa = versionParts(a);
  const auto pb = versionParts(b);
  for (std::size_t i = 0; i < 3; ++i) {
    if (pa[i] < pb[i]) return true;
    if (pa[i] > pb[i]) return false;
  }
  return false;
}

SelectedAsset selectAsset(const std::vector<GHAsset>& assets, Platform platform) {
  // Asset choice, comparing lower-cased names and skipping signature files
  // (telvix-windows.exe.sig may be listed before telvix-windows.exe):
  //   Windows: the first ".exe" or Windows-named file ("windows", "win64",
  //            "win32"), else the first archive.
  //   Linux:   the first Linux-named file ("linux") that is not a Windows
  //            file, else the first archive that is not Windows-named.
  // A staged file that the platform cannot run would leave no working
  // program at the next start, so Linux never takes a Windows file; an
  // unmarked archive is still taken on both, and staging refuses its
  // content when it is not this platform's executable.
  for (const GHAsset& a : assets) {
    // The lower-cased copy serves the tests; the original spelling is returned, because
    // `sigURLFor` compares it with the asset names case-sensitively.
    const std::string n = base::asciiLower(a.name);
    if (isSignatureName(n)) continue;
    const bool wanted = platform == Platform::Windows ? isWindowsName(n) : isLinuxName(n) && !isWindowsName(n);
    if (wanted) return {a.name, a.browser_download_url};
  }
  // This has to be a second pass: with "telvix.zip" listed before "telvix-linux", a single loop
  // would give Linux the archive instead of the file named for it.
  for (const GHAsset& a : assets) {
    const std::string n = base::asciiLower(a.name);
    if (!isArchiveName(n)) continue;
    if (platform == Platform::Linux && isWindowsName(n)) continue;
    return {a.name, a.browser_download_url};
  }
  return {};
}

Result resultFromReleases(std::vector<GHRelease> releases, std::string_view channel, std::string_view running,
                          Platform platform) {
  std::vector<GHRelease> kept;
  for (GHRelease& r : releases) {
    if (r.draft) continue;
    if (r.prerelease && channel != kChannelBeta) continue;
    kept.push_back(std::move(r));
  }
  Result res;
  if (kept.empty()) {
    res.CurrentVersion = std::string(running);
    return res;
  }
  // Newest publication date first; equal dates keep the order of the list. The date decides which
  // release is the latest, not the version: if v1.4.9 was published after v2.0.0, v1.4.9 is
  // compared with the running version, and a program at v1.5.0 sees no update.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const GHRelease& x, const GHRelease& y) { return y.published_at.before(x.published_at); });
  const GHRelease& latest = kept.front();
  res.CurrentVersion = normalizeVersion(running);
  res.LatestVersion = normalizeVersion(latest.tag_name);
  res.UpdateAvailable = versionLess(res.CurrentVersion, res.LatestVersion);
  res.ReleaseNotes = base::trimmed(latest.body);
  res.ReleaseURL = latest.html_url;
  res.Prerelease = latest.prerelease;
  const SelectedAsset asset = selectAsset(latest.assets, platform);
  res.AssetName = asset.name;
  res.AssetURL = asset.url;
  res.SigURL = sigURLFor(latest.assets, asset.name);
  return res;
}

Result resultFromManifest(const webManifest& m, std::string_view manifestURL, std::string_view running,
                          Platform platform) {
  Result res;
  res.CurrentVersion = normalizeVersion(running);
  res.LatestVersion = normalizeVersion(m.version);
  res.UpdateAvailable = versionLess(res.CurrentVersion, res.LatestVersion);
  res.ReleaseNotes = base::trimmed(m.notes);
  res.ReleaseURL = std::string(manifestURL);
  res.Prerelease = m.prerelease;
  // The first fitting entry wins, so the manifest's order matters. When none fits, the asset
  // fields stay unset even if `UpdateAvailable` is true, and callers have to check `AssetURL`
  // before downloading.
  for (const webAsset& a : m.assets) {
    if (!manifestAssetFits(a, platform)) continue;
    res.AssetName = a.name;
    res.AssetURL = a.url;
    res.SigURL = a.sigUrl;
    break;
  }
  return res;
}

base::Result<Result> CheckForUpdate(const base::Context& ctx, const Options& options) {
  if (!base::trimmed(options.Repo).empty()) return checkFromGitHub(ctx, options);
  if (!base::trimmed(options.BaseURL).empty()) return checkFromWebsite(ctx, options);
  return base::fail("no update source configured");
}

}  // namespace update
