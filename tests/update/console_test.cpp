/*
 * Runs RunConsoleUpdate against a loopback server and compares its exit status and the exact text
 * it writes. The fixture supplies options whose API base points at that server and whose
 * executable lies in a temporary directory, while the releases answer is built as JSON from a tag
 * and an asset list. The table test replaces that answer before each row, so its rows share one
 * server and one directory and run in order.
 */
#include "update/console.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/fs.h"
#include "fake_program.h"
#include "loopback_server.h"
#include "support/temp_dir.h"
#include "test_crypto.h"

namespace update {
namespace {

using namespace updatetest;
using testsupport::TempDir;

// Both arguments go in unescaped: `assets` must already be a complete JSON array, and `tag` must
// hold no quotes or backslashes.
std::string releases(const std::string& tag, const std::string& assets) {
  return R"([{"tag_name":")" + tag +
         R"(","html_url":"https://example.invalid/rel","published_at":"2026-12-01T00:00:00Z","assets":)" + assets +
         "}]";
}

class ConsoleUpdate : public ::testing::Test {
 protected:
  UpdateConsoleOptions options() {
    UpdateConsoleOptions o;
    o.Repo = "acme/telvix";
    o.Channel = "stable";
    o.PublicKey = kPublicHex;
    o.APIBaseURL = server.base();
    o.Executable = dir / "telvix.exe";
    return o;
  }
  void serveRelease(const std::string& tag, const std::string& assets = "[]") {
    server.route("/repos/acme/telvix/releases", Reply{200, releases(tag, assets)});
  }
  // Without the .sig entry the release looks unsigned, which is what makes the staging row of the
  // table fail.
  std::string assetList(bool withSig) {
    std::string a = R"([{"name":")" + assetName + R"(","browser_download_url":")" + server.url("/" + assetName) + "\"}";
    if (withSig) {
      a += R"(,{"name":")" + assetName + R"(.sig","browser_download_url":")" + server.url("/" + assetName + ".sig") +
           "\"}";
    }
    return a + "]";
  }

  // Routes and asset list both use this name, so the download addresses in the release lead to the
  // routed files.
  const std::string assetName = assetNameFor(kBuildPlatform);

  LoopbackServer server;
  TempDir dir;
};

TEST_F(ConsoleUpdate, LinesAndExitStatuses) {
  const std::string program = programFor(kBuildPlatform, "new");
  server.route("/" + assetName, Reply{200, program});
  // The signature covers exactly the bytes routed above, so both routes must be built from the
  // same `program`.
  server.route("/" + assetName + ".sig", Reply{200, toBase64(sign(program))});
  const std::string staged = base::utf8FromPath(dir / "telvix.exe.new");
  const std::string avail = "auto-update: update available: v1.0.41\nRelease: https://example.invalid/rel\n";

  const struct {
    const char* label;
    int status;  // of the releases answer
    std::string tag;
    std::string assets;
    bool download;
    bool applyOnExit;
    // A failed check gives 3, a missing asset 4, failed staging 5, and an update that is only
    // reported 10. Being up to date and having staged an update both give 0, so only the text
    // tells them apart.
    int wantExit;
    std::string wantOut;
  } cases[] = {
      {"check fails", 500, "v1.0.41", "[]", false, true, 3, "auto-update: check failed: github api returned 500\n"},
      {"up to date", 200, "v1.0.40", "[]", true, true, 0, "auto-update: up to date ( v1.0.40 )\n"},
      {"available, check only", 200, "v1.0.41", assetList(true), false, true, 10, avail},
      {"no asset", 200, "v1.0.41", "[]", true, true, 4,
       avail + "auto-update: no suitable binary asset found for this platform\n"},
      {"staging fails", 200, "v1.0.41", assetList(false), true, true, 5,
       avail + "auto-update: download failed: signature required but .sig asset not found in release\n"},
      {"staged", 200, "v1.0.41", assetList(true), true, true, 0,
       avail + "auto-update: update downloaded: " + staged +
           "\nauto-update: update will be applied on next start of the app\n"},
      {"staged, not applied on exit", 200, "v1.0.41", assetList(true), true, false, 0,
       avail + "auto-update: update downloaded: " + staged + "\n"},
  };
  for (const auto& c : cases) {
    server.route("/repos/acme/telvix/releases", Reply{c.status, releases(c.tag, c.assets)});
    UpdateConsoleOptions o = options();
    o.ApplyUpdateOnExit = c.applyOnExit;
    std::ostringstream out;
    EXPECT_EQ(RunConsoleUpdate(o, c.download, out), c.wantExit) << c.label;
    EXPECT_EQ(out.str(), c.wantOut) << c.label;
  }
  // The last two rows both stage the file, the second over the first. Turning ApplyUpdateOnExit
  // off drops a line of output but still leaves the whole program in place.
  EXPECT_EQ(base::readFile(dir / "telvix.exe.new").value_or(""), program);
}

TEST_F(ConsoleUpdate, BetaOnlyWhenExactlyBeta) {
  server.route(
      "/repos/acme/telvix/releases",
      Reply{200, R"([{"tag_name":"v1.0.50","prerelease":true,"html_url":"u","published_at":"2026-12-01T00:00:00Z"}])"});
  // The only release is a prerelease, so 10 means it was offered and 0 that it was passed over.
  // "Beta" and the empty channel must both behave as not beta.
  for (const auto& [channel, wantExit] : std::vector<std::pair<std::string, int>>{{"beta", 10}, {"Beta", 0}, {"", 0}}) {
    UpdateConsoleOptions o = options();
    o.Channel = channel;
    std::ostringstream out;
    EXPECT_EQ(RunConsoleUpdate(o, false, out), wantExit) << channel;
  }
}

TEST_F(ConsoleUpdate, TimeLimitCoversTheWholePath) {
  // The answer is held back for 30 seconds against a limit of 300 ms, so the client has to give up
  // by itself. The server's destructor wakes the waiting worker, so the test does not last the
  // full delay.
  server.route("/repos/acme/telvix/releases", Reply{200, "[]", {}, std::chrono::seconds(30)});
  UpdateConsoleOptions o = options();
  o.TimeLimit = std::chrono::milliseconds(300);
  std::ostringstream out;
  EXPECT_EQ(RunConsoleUpdate(o, false, out), 3);
  // rfind with position 0 matches only at the start, making this a prefix test. The address that
  // follows contains a port that changes from run to run.
  EXPECT_EQ(out.str().rfind("auto-update: check failed: get ", 0), 0u) << out.str();
  EXPECT_NE(out.str().find("context deadline exceeded"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace update
