#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "update/update.h"

namespace update {

// One GitHub release as read; other JSON members are ignored.
struct GHRelease {
  std::string tag_name;
  std::string name;
  bool prerelease = false;
  bool draft = false;
  std::string body;
  std::string html_url;
  base::Time published_at;
  std::vector<GHAsset> assets;
};

struct webAsset {
  std::string os;
  std::string arch;
  std::string name;
  std::string url;
  std::string sigUrl;
};

// The web site's "manifest.json".
struct webManifest {
  std::string version;
  bool prerelease = false;
  std::string notes;
  std::vector<webAsset> assets;
};

// Decoders for the two sources. Members of the wrong type fail; null
// members keep their zero value, as do missing ones.
base::Result<std::vector<GHRelease>> decodeReleases(std::string_view json);
base::Result<webManifest> decodeManifest(std::string_view json);

// The result of the GitHub source for an already fetched list.
Result resultFromReleases(std::vector<GHRelease> releases, std::string_view channel, std::string_view running,
                          Platform platform = kBuildPlatform);
// The result of the web source for an already fetched manifest.
Result resultFromManifest(const webManifest& m, std::string_view manifestURL, std::string_view running,
                          Platform platform = kBuildPlatform);

}  // namespace update
