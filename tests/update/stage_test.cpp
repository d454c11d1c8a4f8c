/*
 * Fetches releases from a loopback server through prepareStagedUpdateFor and checks what ends up
 * beside the executable. publish routes an asset with its optional signature and returns the check
 * result pointing at them, and stage hands that result to the code under test with the fixture's
 * executable path. The tests then compare the returned path or error message, the staged content
 * and the directory listing. The listing reveals leftover temporary files that the content checks
 * would miss.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive_builder.h"
#include "base/fs.h"
#include "fake_program.h"
#include "loopback_server.h"
#include "support/temp_dir.h"
#include "test_crypto.h"
#include "update/update.h"

namespace update {
namespace {

using namespace updatetest;
using ::testing::ElementsAre;
using testsupport::TempDir;

// Has the header of the build's own platform, because staging refuses other formats. The filler
// makes it longer than the 50000 bytes after which the slow download stalls.
const std::string kNewProgram = programFor(kBuildPlatform, "new program " + std::string(100000, 'p'));

class Staging : public ::testing::Test {
 protected:
  // Puts the installed program in place, so a listing without any staged file is telvix.exe alone.
  void SetUp() override { ASSERT_TRUE(base::writeFileAtomic(exe, "MZ old program")); }

  // Serves `asset` under `name` with `sigFile` beside it (when given) and
  // returns the check result pointing at them.
  Result publish(const std::string& name, const std::string& asset, const std::optional<std::string>& sigFile) {
    server.route("/dl/" + name, Reply{200, asset});
    Result r;
    r.UpdateAvailable = true;
    r.AssetName = name;
    r.AssetURL = server.url("/dl/" + name);
    // Without sigFile SigURL is not set, so a signature routed earlier under the same name is not
    // reached through this result.
    if (sigFile) {
      server.route("/dl/" + name + ".sig", Reply{200, *sigFile});
      // The trailing blank makes every signed case also check that staging copes with whitespace
      // around the address.
      r.SigURL = server.url("/dl/" + name + ".sig") + " ";
    }
    return r;
  }

  Options options(bool require = true) {
    Options o;
    o.PublicKey = kPublicHex;
    o.RequireSignature = require;
    return o;
  }

  // Names the executable explicitly, so staging works in the temporary directory.
  base::Result<std::filesystem::path> stage(const Options& o, const Result& r) {
    return prepareStagedUpdateFor(ctx, o, r, exe);
  }

  // The marker keeps a missing file distinct from an empty one.
  std::string content(const std::filesystem::path& p) { return base::readFile(p).value_or("<missing>"); }

  LoopbackServer server;
  TempDir dir;
  // Initialised from `dir`, so it must be declared after it.
  std::filesystem::path exe = dir / "telvix.exe";
  base::Context ctx = base::Context::background();
};

TEST_F(Staging, RawExecutableWithBase64SignatureIsStaged) {
  const Result r = publish("telvix-windows.exe", kNewProgram, toBase64(sign(kNewProgram)) + "\n");
  auto staged = stage(options(), r);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(*staged, stagedPath(exe));
  // Comparing inside EXPECT_TRUE keeps over 100000 bytes of content out of a failure message.
  EXPECT_TRUE(content(*staged) == kNewProgram);
  EXPECT_THAT(dir.names(), ElementsAre("telvix.exe", "telvix.exe.new"));
}

TEST_F(Staging, KeyFormsAndBinarySignature) {
  const Result r = publish("telvix.exe", kNewProgram, sign(kNewProgram));
  // One published release serves three rounds, and each later round replaces the file staged by
  // the one before.
  for (const std::string& key : {kPublicHex, kPublicStdB64, " " + kPublicURLB64 + "\n"}) {
    Options o = options();
    o.PublicKey = key;
    auto staged = stage(o, r);
    ASSERT_TRUE(staged) << key << ": " << staged.error().message();
    EXPECT_TRUE(content(*staged) == kNewProgram);
  }
}

TEST_F(Staging, ArchiveAssetIsUnpacked) {
  // The program lies in a subfolder, under a name that differs in case from the installed one.
  const std::string zip = makeZip({{"README.txt", "docs"}, {"telvix-1.0.41/Telvix.exe", kNewProgram}});
  // The signature covers the archive as downloaded, not the program inside it.
  const Result r = publish("telvix-1.0.41-win64.zip", zip, toHex(sign(zip)));
  auto staged = stage(options(), r);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_TRUE(content(*staged) == kNewProgram);
  EXPECT_THAT(dir.names(), ElementsAre("telvix.exe", "telvix.exe.new"));
}

// Nothing unverified or half-written is ever left behind, and an earlier
// staged file survives every failed attempt.
TEST_F(Staging, FailuresLeaveNothingBehind) {
  const std::string goodSig = toBase64(sign(kNewProgram));
  std::string tampered = kNewProgram;
  // Offset 5000 falls in the filler, where the flip turns a 'p' into 'P'. The header stays intact,
  // so only the signature can expose the change.
  tampered[5000] ^= 0x20;
  std::string badSig = sign(kNewProgram);
  badSig[10] ^= 1;
  // A well-formed key from another seed, so the case fails in verification and not in key parsing.
  const std::string otherKey = toHex(signWith("", std::string(64, '1')).publicKey);

  const struct {
    const char* label;
    std::string asset;
    std::optional<std::string> sig;
    std::string key;
    // The tampered signature row sets this to false: a signature that is present must verify even
    // when none is required.
    bool require;
    // The ending picks the path taken: .dmg is refused despite a valid signature, and .zip is
    // unpacked.
    std::string name;
    const char* want;
  } cases[] = {
      {"tampered asset", tampered, goodSig, kPublicHex, true, "t.exe", "signature verification failed"},
      {"tampered signature", kNewProgram, badSig, kPublicHex, false, "t.exe", "signature verification failed"},
      {"other key", kNewProgram, goodSig, otherKey, true, "t.exe", "signature verification failed"},
      {"no signature, required", kNewProgram, std::nullopt, kPublicHex, true, "t.exe",
       "signature required but .sig asset not found in release"},
      {"printable 64-byte signature", kNewProgram, std::string(64, 'Z'), kPublicHex, true, "t.exe",
       "invalid signature encoding: unsupported signature encoding or size (want 64 bytes)"},
      {"bad key", kNewProgram, goodSig, "abcd", true, "t.exe",
       "invalid public key: unsupported public key format or size (want 32 bytes)"},
      {"installer", kNewProgram, goodSig, kPublicHex, true, "t.dmg",
       "installer formats (.dmg/.pkg) are not supported for in-app updates; please install manually"},
      {"empty archive", makeZip({}), toBase64(sign(makeZip({}))), kPublicHex, true, "t.zip",
       "archive contains no files"},
  };
  // Written once before the loop, because no row may replace or remove it.
  ASSERT_TRUE(base::writeFileAtomic(stagedPath(exe), "earlier staged"));
  for (const auto& c : cases) {
    const Result r = publish(c.name, c.asset, c.sig);
    Options o = options(c.require);
    o.PublicKey = c.key;
    auto staged = stage(o, r);
    ASSERT_FALSE(staged) << c.label;
    EXPECT_EQ(staged.error().message(), c.want) << c.label;
    EXPECT_THAT(dir.names(), ElementsAre("telvix.exe", "telvix.exe.new")) << c.label;
    EXPECT_EQ(content(stagedPath(exe)), "earlier staged") << c.label;
  }
}

// A program the platform cannot start is never staged: it would replace
// the working one at the next start.
TEST_F(Staging, ExecutableFormatMustSuitThePlatform) {
  // The platform is passed through the options, so both sets of rules are tested whatever system
  // the tests run on.
  constexpr Platform win = Platform::Windows;
  constexpr Platform lin = Platform::Linux;
  const std::string elf = elfProgram("linux program");
  // The PE header sits at 0x80, so cutting the file to 0x82 bytes leaves only "PE" of the
  // four-byte mark. In the row of 'x' bytes the offset field reads 0x78787878, far beyond its 202
  // bytes.
  const std::string pe = peProgram("windows program");
  const std::string noLinux = " is not a Linux executable (no ELF header)";
  const std::string noWindows = " is not a Windows executable (no PE header)";
  const struct {
    const char* label;
    Platform platform;
    std::string name;
    std::string asset;
    std::string want;  // the staged content, or the error
  } cases[] = {
      {"linux, ELF", lin, "telvix-linux", elf, elf},
      {"windows, PE", win, "telvix.exe", pe, pe},
      {"linux, PE", lin, "telvix.exe", pe, "stage binary: telvix.exe" + noLinux},
      {"windows, ELF", win, "telvix-linux", elf, "stage binary: telvix-linux" + noWindows},
      {"windows, MZ without a PE header", win, "t.exe", "MZ" + std::string(200, 'x'),
       "stage binary: t.exe" + noWindows},
      {"windows, PE offset past the end", win, "t.exe", pe.substr(0, 0x82), "stage binary: t.exe" + noWindows},
      {"linux, empty file", lin, "t", "", "stage binary: t" + noLinux},
      {"linux, zip holding ELF", lin, "telvix-linux.zip", makeZip({{"README", "docs"}, {"telvix", elf}}), elf},
      {"windows, tar.gz holding PE", win, "telvix-win64.tar.gz", makeTarGz({{"telvix.exe", pe}}), pe},
      {"linux, zip holding PE", lin, "app.zip", makeZip({{"telvix.exe", pe}}),
       "stage binary: app.zip does not hold a Linux executable (no ELF header)"},
      {"windows, zip holding only a README", win, "app.zip", makeZip({{"README.txt", "docs"}}),
       "stage binary: app.zip does not hold a Windows executable (no PE header)"},
  };
  for (const auto& c : cases) {
    // Restored for every row, since a row that succeeds replaces it.
    ASSERT_TRUE(base::writeFileAtomic(stagedPath(exe), "earlier staged"));
    // Each asset carries a valid signature, so only the format check can refuse it.
    const Result r = publish(c.name, c.asset, toBase64(sign(c.asset)));
    Options o = options();
    o.Platform = c.platform;
    auto staged = stage(o, r);
    // A row expects success exactly when `want` is one of the two programs, as an error text never
    // equals either.
    const bool wantStaged = c.want == elf || c.want == pe;
    if (wantStaged) {
      ASSERT_TRUE(staged) << c.label << ": " << staged.error().message();
      EXPECT_TRUE(content(*staged) == c.want) << c.label;
    } else {
      ASSERT_FALSE(staged) << c.label;
      EXPECT_EQ(staged.error().message(), c.want) << c.label;
      EXPECT_EQ(content(stagedPath(exe)), "earlier staged") << c.label;
    }
    EXPECT_THAT(dir.names(), ElementsAre("telvix.exe", "telvix.exe.new")) << c.label;
  }
}

TEST_F(Staging, HTTPFailures) {
  Result r = publish("t.exe", kNewProgram, std::nullopt);
  // This path has no route, so the server answers 404 and the signature fetch fails after the
  // asset has arrived.
  r.SigURL = server.url("/missing.sig");
  auto staged = stage(options(), r);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "signature fetch status 404");

  // SigURL still points at the missing signature, yet the asset's error is the one reported, so
  // the asset failure takes precedence.
  r.AssetURL = server.url("/gone.exe");
  staged = stage(options(), r);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "download failed with status 404");

  // Relies on nothing listening on port 1. Only the start of the message is compared, because the
  // rest depends on the system.
  r.AssetURL = "http://127.0.0.1:1/t.exe";
  staged = stage(options(), r);
  ASSERT_FALSE(staged);
  EXPECT_THAT(staged.error().message(), ::testing::StartsWith("get \"http://127.0.0.1:1/t.exe\": "));

  r.AssetURL = "";
  staged = stage(options(), r);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "no suitable asset found for this platform");

  r = publish("t.exe", kNewProgram, std::nullopt);
  // A signature that cannot be fetched at all gets the "download signature: " prefix, unlike the
  // 404 above, which has its own wording.
  r.SigURL = "http://127.0.0.1:1/t.exe.sig";
  staged = stage(options(), r);
  ASSERT_FALSE(staged);
  EXPECT_THAT(staged.error().message(), ::testing::StartsWith("download signature: get "));
  // Checked once at the end, so it covers all the failures above together.
  EXPECT_THAT(dir.names(), ElementsAre("telvix.exe"));
}

TEST_F(Staging, UnsignedReleaseWhenSignatureNotRequired) {
  // With no signature address in the result, turning the requirement off is enough for staging to
  // go ahead.
  const Result r = publish("t.exe", kNewProgram, std::nullopt);
  auto staged = stage(options(false), r);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_TRUE(content(*staged) == kNewProgram);
}

TEST_F(Staging, DeadlineDuringDownloadRemovesPartialFile) {
  // Sends 50000 of more than 100000 bytes and then stalls, so the deadline strikes in the middle
  // of the body.
  server.route("/dl/slow.exe", Reply{200, kNewProgram, {}, {}, 50000});
  Result r;
  r.AssetName = "slow.exe";
  r.AssetURL = server.url("/dl/slow.exe");
  // Bypasses stage(), which would pass the fixture's context without a deadline.
  auto staged = prepareStagedUpdateFor(ctx.withTimeout(std::chrono::milliseconds(400)), options(false), r, exe);
  ASSERT_FALSE(staged);
  EXPECT_TRUE(base::is(staged.error(), base::ErrDeadlineExceeded)) << staged.error().message();
  EXPECT_THAT(dir.names(), ElementsAre("telvix.exe"));
}

}  // namespace
}  // namespace update
