/*
 * Checks the search for a newer release, from the version and asset rules up to whole calls of
 * CheckForUpdate. The two fixtures give each test its own loopback server: a test routes a reply
 * to a path, runs the check against that server and compares the report or the error. GitHubCheck
 * covers a list of releases, from which channel and publication date pick one; WebCheck covers a
 * single manifest, to which the channel is not applied. The expectations take 1.0.40 as the
 * running version, so the version numbers in the replies are chosen around it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "loopback_server.h"
#include "update/release_json.h"
#include "update/update.h"

namespace update {
namespace {

using updatetest::LoopbackServer;
using updatetest::Reply;

// Outer blanks go, a missing "v" is added and a capital "V" is kept as it is. Blank input becomes
// v0.0.0, so it still compares as a version.
TEST(Version, Normalize) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"1.0.40", "v1.0.40"}, {"  v2.1 ", "v2.1"}, {"V3", "V3"}, {"", "v0.0.0"}, {" \t", "v0.0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeVersion(c.in), c.want) << c.in;
}

// The first three parts are compared as numbers, and a missing or non-numeric part counts as 0:
// "V1.2" equals "v1.2.0", and "v1.0.x" is below "v1.0.1". The last row has a number too long for
// 64 bits, which must not fall back to 0, or it would sort below v1.0.0.
TEST(Version, Order) {
  const struct {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"v1.0.40", "v1.0.41", true},  {"v1.0.41", "v1.0.40", false},
      {"v1.0.40", "v1.0.40", false}, {"v1.0.40", "v1.0.41-rc1", false},  // "41-rc1" counts as 0
      {"v1.9.9", "v2", true},        {"V1.2", "v1.2.0", false},
      {"v1.2.3.9", "v1.2.3", false},  // parts after the third are ignored
      {"1.10.0", "v1.9.0", false},    // numeric, not textual
      {"v1.0.x", "v1.0.1", true},    {"v99999999999999999999999.0.0", "v1.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(versionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

// Each build takes only what it can run: both platforms' rows run in every
// build.
TEST(SelectAsset, ChoiceByPlatform) {
  constexpr Platform win = Platform::Windows;
  constexpr Platform lin = Platform::Linux;
  // On Windows an .exe wins over an archive wherever it stands in the list, and an archive is
  // accepted by its ending, even one with "linux" in its name. On Linux a name with "linux" wins
  // over a neutral archive, while an .exe or a name that points to Windows is passed over even if
  // nothing else is left. Signature files are not candidates on either platform.
  const struct {
    const char* label;
    Platform platform;
    std::vector<GHAsset> assets;
    const char* want;
  } cases[] = {
      {"executable beats earlier archive", win, {{"app.zip", "u1"}, {"app-setup.exe", "u2"}}, "app-setup.exe"},
      {"archive when nothing else", win, {{"app-linux.tar.gz", "u1"}, {"notes.txt", "u2"}}, "app-linux.tar.gz"},
      {"windows in name", win, {{"notes.txt", "u0"}, {"Telvix-Windows-x64.bin", "u1"}}, "Telvix-Windows-x64.bin"},
      {"tgz", win, {{"a.TGZ", "u1"}}, "a.TGZ"},
      {"signature never chosen",
       win,
       {{"telvix-windows.exe.sig", "s"}, {"telvix-windows.exe", "e"}},
       "telvix-windows.exe"},
      {"none", win, {{"notes.txt", "u"}, {"app.dmg", "d"}}, ""},
      {"windows ignores a linux binary",
       win,
       {{"telvix-linux-amd64", "l"}, {"telvix-win64.exe", "w"}},
       "telvix-win64.exe"},

      {"linux binary beats earlier windows exe",
       lin,
       {{"telvix-windows-amd64.exe", "w"}, {"Telvix-Linux-amd64", "l"}},
       "Telvix-Linux-amd64"},
      {"linux archive beats earlier windows archive",
       lin,
       {{"telvix-1.0.41-win64.zip", "w"}, {"telvix-1.0.41-linux.tar.gz", "l"}},
       "telvix-1.0.41-linux.tar.gz"},
      {"neutral archive, exe skipped", lin, {{"app-setup.exe", "w"}, {"app.zip", "z"}}, "app.zip"},
      {"windows-named archive is never taken", lin, {{"telvix-windows.zip", "w"}, {"telvix-win32.tgz", "w"}}, ""},
      {"linux in name but an exe", lin, {{"telvix-linux.exe", "w"}}, ""},
      {"signature never chosen", lin, {{"telvix-linux.sig", "s"}, {"telvix-linux", "l"}}, "telvix-linux"},
      {"only windows assets", lin, {{"telvix.exe", "w"}, {"notes.txt", "n"}}, ""},
  };
  // When nothing fits, the returned asset has an empty name, which is what an empty want stands
  // for.
  for (const auto& c : cases) EXPECT_EQ(selectAsset(c.assets, c.platform).name, c.want) << c.label;
}

// One release as a JSON object. The arguments are pasted in unescaped, so they must not hold
// quotes or backslashes, and assets must itself be a JSON array. The body has blanks in front and
// an escaped line break behind to show that notes are trimmed, and "extra" is a member the decoder
// has to ignore.
std::string release(const std::string& tag, const std::string& published, bool prerelease, bool draft,
                    const std::string& assets = "[]") {
  return R"({"tag_name":")" + tag + R"(","name":"n","prerelease":)" + (prerelease ? "true" : "false") + R"(,"draft":)" +
         (draft ? "true" : "false") + R"(,"body":"  notes for )" + tag +
         R"(\n","html_url":"https://example.invalid/r/)" + tag + R"(","published_at":")" + published +
         R"(","assets":)" + assets + R"(,"extra":{"ignored":[1,2]}})";
}

class GitHubCheck : public ::testing::Test {
 protected:
  // The path served below must match Repo, or the check would not reach the routed reply.
  Options options(const std::string& channel = "stable") {
    Options o;
    o.Repo = "acme/telvix";
    o.Channel = channel;
    o.APIBaseURL = server.base();
    // Fixed, so that the expected assets are the same whichever system the tests are built for.
    o.Platform = Platform::Windows;
    return o;
  }
  // Some tests call this in a loop and rely on the new reply taking the place of the earlier one
  // for the same path.
  void serve(const std::string& json, int status = 200) {
    server.route("/repos/acme/telvix/releases", Reply{status, json});
  }
  LoopbackServer server;
  base::Context ctx = base::Context::background();
};

// v1.0.41 is expected although v1.1.0 is the higher version and comes first in the list, because
// v1.0.41 was published a week later. Its time carries an offset of +02:00, so the date parser
// must accept more than a plain "Z".
TEST_F(GitHubCheck, NewestByPublicationDateAndRequestShape) {
  serve("[" + release("v1.1.0", "2026-12-07T10:00:00Z", false, false) + "," +
        release("v1.0.41", "2026-12-14T10:00:00+02:00", false, false,
                R"([{"name":"app.exe","browser_download_url":"https://d/app.exe"},
                    {"name":"app.exe.sig","browser_download_url":"https://d/app.exe.sig"}])") +
        "]");
  auto r = CheckForUpdate(ctx, options());
  ASSERT_TRUE(r) << r.error().message();
  // Reported in normalized form, with the "v", once a release has been picked; compare the test
  // below where none is kept.
  EXPECT_EQ(r->CurrentVersion, "v1.0.40");
  EXPECT_EQ(r->LatestVersion, "v1.0.41");
  EXPECT_TRUE(r->UpdateAvailable);
  EXPECT_EQ(r->ReleaseNotes, "notes for v1.0.41");
  EXPECT_EQ(r->ReleaseURL, "https://example.invalid/r/v1.0.41");
  EXPECT_EQ(r->AssetName, "app.exe");
  EXPECT_EQ(r->AssetURL, "https://d/app.exe");
  EXPECT_EQ(r->SigURL, "https://d/app.exe.sig");
  EXPECT_FALSE(r->Prerelease);

  const auto reqs = server.requests();
  // Must stop the test on failure, since the next lines index the first request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/repos/acme/telvix/releases");
  // Header names are looked up in lower case, and at() throws if the header was not sent, which
  // also fails the test.
  EXPECT_EQ(reqs[0].headers.at("accept"), "application/vnd.github+json");
  EXPECT_NE(reqs[0].headers.count("user-agent"), 0u);
}

// The draft v9.0.0 is the newest entry and must be dropped on both channels. The prerelease is
// next by date, so beta takes it, while stable goes back to v1.0.39.
TEST_F(GitHubCheck, ChannelsPrereleasesAndDrafts) {
  serve("[" + release("v1.0.39", "2026-11-01T00:00:00Z", false, false) + "," +
        release("v1.0.42-beta", "2026-12-10T00:00:00Z", true, false) + "," +
        release("v9.0.0", "2026-12-12T00:00:00Z", false, true) + "]");
  auto stable = CheckForUpdate(ctx, options("stable"));
  ASSERT_TRUE(stable);
  EXPECT_EQ(stable->LatestVersion, "v1.0.39");
  // The release picked is still reported when it is older than the running one: 39 is below 40, so
  // there is just no update to offer.
  EXPECT_FALSE(stable->UpdateAvailable);

  auto beta = CheckForUpdate(ctx, options("beta"));
  ASSERT_TRUE(beta);
  EXPECT_EQ(beta->LatestVersion, "v1.0.42-beta");
  EXPECT_TRUE(beta->Prerelease);
  EXPECT_FALSE(beta->UpdateAvailable);  // "42-beta" counts as 0
}

// The only release is a prerelease and the channel is stable, so the filter leaves an empty list.
// That is a success with an empty LatestVersion, not an error, and the running version comes back
// without the added "v".
TEST_F(GitHubCheck, NothingKeptReportsRunningVersionUnchanged) {
  serve("[" + release("v2.0.0", "2026-12-12T00:00:00Z", true, false) + "]");
  auto r = CheckForUpdate(ctx, options());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->CurrentVersion, "1.0.40");
  EXPECT_EQ(r->LatestVersion, "");
  EXPECT_FALSE(r->UpdateAvailable);
}

// A signature belongs to an asset when its name starts with the asset's name and has a known
// ending, so other.sig is not taken for app.exe. An upper-case .SIG is accepted but an upper-case
// .ED25519 is not. The third row also shows that further text may stand in between and that the
// signature may be listed before its asset.
TEST_F(GitHubCheck, SignatureAssetChoice) {
  const struct {
    const char* assets;
    const char* wantSig;
  } cases[] = {
      {R"([{"name":"app.exe","browser_download_url":"A"},{"name":"app.exe.ED25519","browser_download_url":"S"}])", ""},
      {R"([{"name":"app.exe","browser_download_url":"A"},{"name":"app.exe.ed25519","browser_download_url":"S"}])", "S"},
      {R"([{"name":"app.exe.minisig.SIG","browser_download_url":"S1"},{"name":"app.exe","browser_download_url":"A"}])",
       "S1"},
      {R"([{"name":"other.sig","browser_download_url":"S"},{"name":"app.exe","browser_download_url":"A"}])", ""},
  };
  for (const auto& c : cases) {
    serve("[" + release("v1.0.41", "2026-12-12T00:00:00Z", false, false, c.assets) + "]");
    auto r = CheckForUpdate(ctx, options());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->AssetName, "app.exe");
    EXPECT_EQ(r->SigURL, c.wantSig) << c.assets;
  }
}

// Both platforms read the same release, so a signature picked without regard to the chosen asset
// would fail one of the two rows.
TEST_F(GitHubCheck, PlatformDecidesAssetAndSignature) {
  serve("[" +
        release("v1.0.41", "2026-12-12T00:00:00Z", false, false,
                R"([{"name":"telvix-windows.exe","browser_download_url":"W"},
                    {"name":"telvix-windows.exe.sig","browser_download_url":"WS"},
                    {"name":"telvix-linux","browser_download_url":"L"},
                    {"name":"telvix-linux.sig","browser_download_url":"LS"}])") +
        "]");
  const struct {
    Platform platform;
    const char* wantName;
    const char* wantURL;
    const char* wantSig;
  } cases[] = {
      {Platform::Windows, "telvix-windows.exe", "W", "WS"},
      {Platform::Linux, "telvix-linux", "L", "LS"},
  };
  for (const auto& c : cases) {
    Options o = options();
    o.Platform = c.platform;
    auto r = CheckForUpdate(ctx, o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->AssetName, c.wantName);
    EXPECT_EQ(r->AssetURL, c.wantURL);
    EXPECT_EQ(r->SigURL, c.wantSig);
  }
}

TEST_F(GitHubCheck, Failures) {
  // The rows follow the stages of the check: HTTP status, shape of the document, JSON syntax, then
  // the type and format of single members. The 403 body is not JSON, so the status has to be
  // judged before any parsing. One bad release fails the whole check instead of being skipped.
  const struct {
    int status;
    const char* body;
    const char* wantPrefix;
  } cases[] = {
      {403, "rate limited", "github api returned 403"},
      {200, R"({"message":"not a list"})", "cannot decode releases"},
      {200, "[{", "invalid JSON"},
      {200, R"([{"tag_name":7}])", "cannot decode release: member \"tag_name\" is not a string"},
      {200, R"([{"tag_name":"v1","published_at":"yesterday"}])", "cannot decode release: member \"published_at\""},
  };
  for (const auto& c : cases) {
    serve(c.body, c.status);
    auto r = CheckForUpdate(ctx, options());
    ASSERT_FALSE(r) << c.body;
    // rfind with start 0 can match only at the very beginning, so this tests for a prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(r.error().message().rfind(c.wantPrefix, 0), 0u) << r.error().message();
  }
}

// Blanks alone count as not set, for the repository and for the base URL alike.
TEST(CheckSource, NoneConfigured) {
  Options o;
  o.Repo = "  ";
  o.BaseURL = "\t";
  auto r = CheckForUpdate(base::Context::background(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no update source configured");
}

// Port 1 is used because normally nothing listens there, so the connection itself fails. The
// message has to name the full address, with one slash between the base URL and manifest.json.
TEST(CheckSource, TransportErrorIsReturned) {
  Options o;
  o.BaseURL = "http://127.0.0.1:1/";
  auto r = CheckForUpdate(base::Context::background(), o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("127.0.0.1:1/manifest.json"), std::string::npos) << r.error().message();
}

class WebCheck : public ::testing::Test {
 protected:
  LoopbackServer server;
  base::Context ctx = base::Context::background();
};

// The entries test the filter in turn: the first has the wrong system, the second the right system
// in capitals but arm64, and the third matches because an empty arch sets no limit. The manifest
// is a prerelease and is still offered with the channel set to stable.
TEST_F(WebCheck, ManifestWithAndWithoutTrailingSlash) {
  server.route("/updates/manifest.json",
               Reply{200, R"({"version":"1.2.0","prerelease":true,"notes":" fixes \n","assets":[
                 {"os":"linux","arch":"amd64","name":"l","url":"L"},
                 {"os":"WINDOWS","arch":"arm64","name":"w-arm","url":"WA"},
                 {"os":"Windows","arch":"","name":"telvix.exe","url":"W","sigUrl":"WS"}]})"});
  // The second form adds a slash and trailing blanks; both must lead to the same request path and
  // ReleaseURL.
  for (const std::string& baseURL : {server.url("/updates"), server.url("/updates/") + "  "}) {
    Options o;
    o.BaseURL = baseURL;
    o.Platform = Platform::Windows;
    o.Channel = "stable";  // not applied to this source
    auto r = CheckForUpdate(ctx, o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ReleaseURL, server.url("/updates/manifest.json"));
    EXPECT_EQ(r->LatestVersion, "v1.2.0");
    EXPECT_TRUE(r->UpdateAvailable);
    EXPECT_TRUE(r->Prerelease);
    EXPECT_EQ(r->ReleaseNotes, "fixes");
    EXPECT_EQ(r->AssetName, "telvix.exe");
    EXPECT_EQ(r->AssetURL, "W");
    EXPECT_EQ(r->SigURL, "WS");
  }
  // The GitHub media type must not be sent to a plain web server. A request without an Accept
  // header, or with another value, is fine.
  for (const auto& req : server.requests()) {
    EXPECT_EQ(req.path, "/updates/manifest.json");
    const auto accept = req.headers.find("accept");
    if (accept != req.headers.end()) {
      EXPECT_NE(accept->second, "application/vnd.github+json");
    }
  }
}

TEST_F(WebCheck, AssetForThePlatform) {
  const std::string mixed = R"([{"os":"linux","arch":"arm64","name":"l-arm","url":"LA"},
      {"os":"Windows","arch":"amd64","name":"telvix.exe","url":"W","sigUrl":"WS"},
      {"os":"LINUX","arch":"","name":"telvix","url":"L","sigUrl":"LS"}])";
  // The mixed list has its Linux match last and written in capitals, behind an arm64 entry for the
  // same system, so taking the first entry for the system would fail.
  const struct {
    const char* label;
    Platform platform;
    std::string assets;
    const char* wantName;
    const char* wantURL;
    const char* wantSig;
  } cases[] = {
      {"windows entry", Platform::Windows, mixed, "telvix.exe", "W", "WS"},
      {"linux entry", Platform::Linux, mixed, "telvix", "L", "LS"},
      {"windows, only arm64", Platform::Windows, R"([{"os":"windows","arch":"arm64","name":"a","url":"u"}])", "", "",
       ""},
      {"linux, only windows", Platform::Linux, R"([{"os":"windows","name":"a","url":"u","sigUrl":"s"}])", "", "", ""},
  };
  for (const auto& c : cases) {
    server.route("/manifest.json", Reply{200, R"({"version":"v1.0.41","notes":"n","assets":)" + c.assets + "}"});
    Options o;
    o.BaseURL = server.base();
    o.Platform = c.platform;
    auto r = CheckForUpdate(ctx, o);
    // A manifest with no fitting asset is still a success; the caller can tell from the empty
    // AssetName and AssetURL.
    ASSERT_TRUE(r) << c.label << ": " << r.error().message();
    // The version and notes are reported whether or not an asset fits.
    EXPECT_EQ(r->LatestVersion, "v1.0.41") << c.label;
    EXPECT_EQ(r->ReleaseNotes, "n") << c.label;
    EXPECT_EQ(r->AssetName, c.wantName) << c.label;
    EXPECT_EQ(r->AssetURL, c.wantURL) << c.label;
    EXPECT_EQ(r->SigURL, c.wantSig) << c.label;
  }
}

// "oops" is not JSON, so the first half shows that the status is judged before the body. In the
// second half the body is valid JSON, but an array where an object is needed.
TEST_F(WebCheck, Failures) {
  Options o;
  o.BaseURL = server.base();
  server.route("/manifest.json", Reply{500, "oops"});
  auto r = CheckForUpdate(ctx, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "manifest status 500");

  server.route("/manifest.json", Reply{200, "[1,2]"});
  r = CheckForUpdate(ctx, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot decode manifest: the document is not an object");
}

TEST_F(WebCheck, DeadlineEndsASlowAnswer) {
  server.route("/manifest.json", Reply{200, "{}", {}, std::chrono::seconds(20)});
  Options o;
  o.BaseURL = server.base();
  const auto start = std::chrono::steady_clock::now();
  auto r = CheckForUpdate(ctx.withTimeout(std::chrono::milliseconds(300)), o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::ErrDeadlineExceeded)) << r.error().message();
  // The limit of 5 s lies between the 300 ms deadline and the 20 s set in the reply: it leaves
  // room for a slow machine, yet a check that waited for the answer would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(WebCheck, CancellationEndsAStalledBody) {
  server.route("/manifest.json", Reply{200, std::string(1000, ' '), {}, {}, 10});
  Options o;
  o.BaseURL = server.base();
  const base::Context c = ctx.withCancel();
  // The context is captured by value, so this relies on copies sharing one cancel state:
  // cancelling the copy must end the check that was given c.
  std::thread canceller([c] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = CheckForUpdate(c, o);
  // Joined before the first ASSERT, because a failed ASSERT returns from the test, and destroying
  // a thread that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(r);
  // The error must tell a cancelled call from one that ran out of time, which the test above
  // covers.
  EXPECT_TRUE(base::is(r.error(), base::ErrCanceled)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace update
