/*
 * Fetches a release asset into a download file beside the executable, checks it and turns it into
 * the staged file. PrepareStagedUpdate finds the running program's path and hands over to
 * prepareStagedUpdateFor, which drives the helpers in a fixed order: download, signature, file
 * format, staging, permissions. The signature covers the asset as downloaded, so it is checked
 * before an archive is opened. The download file is the state the steps share; once it is
 * complete, a step that fails has to remove it, mostly through failRemoving.
 */
#include <system_error>

#include "base/fs.h"
#include "base/text.h"
#include "update/archive.h"
#include "update/exe_format.h"
#include "update/files.h"
#include "update/signature.h"
#include "update/update.h"

namespace update {
namespace {

// Writes a 200 answer's body into the download file.
class FileSink final : public ResponseSink {
 public:
  // The sink only borrows the file, so the OutputFile must be declared before it and outlive it,
  // as in downloadAsset.
  explicit FileSink(OutputFile& file) : file_(file) {}
  bool start(int status) override { return status == 200; }
  base::Result<void> write(std::string_view chunk) override { return file_.write(chunk); }

 private:
  OutputFile& file_;
};

// Collects a 200 answer's body and remembers whether the body had begun,
// so that a failure can be told apart as a fetch or a read failure.
class SignatureSink final : public ResponseSink {
 public:
  bool start(int status) override {
    // Set before the status is judged, so an answer with status 404 counts as begun too.
    started = true;
    return status == 200;
  }
  base::Result<void> write(std::string_view chunk) override {
    body.append(chunk);
    return base::ok();
  }
  bool started = false;
  std::string body;
};

// Leaves a complete file under the download name only when it returns ok; a failed transfer, a
// failed close and a status other than 200 each remove it again.
base::Result<void> downloadAsset(const base::Context& ctx, HTTPClient& client, const std::string& url,
                                 const std::filesystem::path& download) {
  removeQuietly(download);
  OutputFile file;
  if (auto r = file.create(download); !r) return r;
  Request req;
  req.url = url;
  req.maxBodyBytes = kMaxAssetBytes;
  FileSink sink(file);
  auto status = client.Get(ctx, req, sink);
  // The file is closed before it is removed because Windows can refuse to delete an open file. The
  // result of close is dropped so that the client's error is the one reported.
  if (!status) {
    (void)file.close();
    removeQuietly(download);
    return base::fail(status.error());
  }
  // A failed close fails the download, since the last bytes may not have reached the disk.
  if (auto r = file.close(); !r) {
    removeQuietly(download);
    return r;
  }
  if (*status != 200) {
    removeQuietly(download);
    return base::fail("download failed with status " + std::to_string(*status));
  }
  return base::ok();
}

// Loads the whole asset into memory, as the signature is computed over all its bytes, then fetches
// the signature, and only then parses the key. It leaves the download in place on failure; the
// caller removes it.
base::Result<void> verifyDownload(const base::Context& ctx, HTTPClient& client, const std::filesystem::path& download,
                                  const std::string& keyText, const std::string& sigURL) {
  auto data = base::readFile(download);
  if (!data) return base::fail(base::wrap("read downloaded file", data.error()));

  Request req;
  req.url = sigURL;
  req.maxBodyBytes = kMaxSignatureBytes;
  SignatureSink sink;
  auto status = client.Get(ctx, req, sink);
  if (!status) {
    return base::fail(base::wrap(sink.started ? "signature read" : "download signature", status.error()));
  }
  if (*status != 200) return base::fail("signature fetch status " + std::to_string(*status));

  auto key = parsePublicKey(keyText);
  if (!key) return base::fail(base::wrap("invalid public key", key.error()));
  auto sig = decodeSignature(sink.body);
  if (!sig) return base::fail(base::wrap("invalid signature encoding", sig.error()));
  if (!verifyEd25519(*key, *data, *sig)) return base::fail("signature verification failed");
  return base::ok();
}

// A file the platform cannot load would leave no working program once it
// is swapped in at the next start.
base::Error notExecutable(const std::string& subject, Platform platform) {
  // The subject brings its own verb, so "app.zip does not hold" and "app.exe is not" both read on
  // into "a ... executable".
  return base::Error("stage binary: " + subject + " a " + std::string(platformName(platform)) + " executable (no " +
                     std::string(executableHeaderName(platform)) + " header)");
}

// The staged program must be runnable like the one it replaces.
base::Result<void> copyPermissions(const std::filesystem::path& exe, const std::filesystem::path& staged) {
  std::error_code ec;
  std::filesystem::perms perms = std::filesystem::status(exe, ec).permissions();
  // When the old program's mode cannot be read, the staged file gets 0755: all for the owner, read
  // and execute for the rest.
  if (ec || perms == std::filesystem::perms::unknown) {
    perms = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
            std::filesystem::perms::others_exec;
  }
  // Owner read and write are added to the copied mode, so 0555 becomes 0755. The call sets ec
  // afresh, so an error from the status query above does not carry over.
  std::filesystem::permissions(staged, perms | std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               ec);
  if (ec) return base::fail("set permissions of " + base::utf8FromPath(staged) + ": " + ec.message());
  return base::ok();
}

}  // namespace

base::Result<std::filesystem::path> prepareStagedUpdateFor(const base::Context& ctx, const Options& options,
                                                           const Result& result, const std::filesystem::path& exe) {
  if (result.AssetURL.empty()) return base::fail("no suitable asset found for this platform");
  std::shared_ptr<HTTPClient> client = options.HTTPClient;
  if (!client) client = NewDefaultHTTPClient();

  const std::filesystem::path download = downloadPath(exe);
  const std::filesystem::path staged = stagedPath(exe);
  if (auto r = downloadAsset(ctx, *client, result.AssetURL, download); !r) return base::fail(r.error());

  // Trimming makes a key of blanks count as none, which selects the built-in key.
  std::string keyText = base::trimmed(options.PublicKey);
  if (keyText.empty()) keyText = base::trimmed(builtinPublicKey());
  const std::string sigURL = base::trimmed(result.SigURL);
  auto failRemoving = [&](base::Error err) {
    removeQuietly(download);
    return base::fail(std::move(err));
  };
  // Past this block a required signature has both a key and a URL, so the check below is bound to
  // run.
  if (options.RequireSignature) {
    if (keyText.empty()) {
      return failRemoving(
          base::Error("signature required (Settings \u2192 Updates \u2192 Require signature) but no update public key "
                      "is configured"));
    }
    if (sigURL.empty()) return failRemoving(base::Error("signature required but .sig asset not found in release"));
  }
  // With both texts present the check also runs when no signature is required, and a mismatch then
  // still ends the staging.
  if (!keyText.empty() && !sigURL.empty()) {
    if (auto r = verifyDownload(ctx, *client, download, keyText, sigURL); !r) return failRemoving(r.error());
  }

  // Lower case is for matching only, so "App.DMG" is caught; messages keep the asset's own
  // spelling.
  const std::string name = base::asciiLower(result.AssetName);
  if (base::endsWith(name, ".dmg") || base::endsWith(name, ".pkg")) {
    return failRemoving(
        base::Error("installer formats (.dmg/.pkg) are not supported for in-app updates; please install manually"));
  }
  if (isArchiveName(name)) {
    auto program = readSingleBinary(download, result.AssetName, base::utf8FromPath(exe.filename()));
    // The program is in memory by now, so the download can go at once and the failures below need
    // no failRemoving.
    removeQuietly(download);
    if (!program) return base::fail(program.error());
    if (!isExecutableFor(std::string_view(*program).substr(0, kExecutableHeadBytes), options.Platform)) {
      return base::fail(notExecutable(result.AssetName + " does not hold", options.Platform));
    }
    if (auto r = base::writeFileAtomic(staged, *program); !r) return base::fail(r.error());
  } else {
    // A bare executable is judged by its first bytes, without loading a file that may have up to
    // 512 MiB.
    auto head = readHead(download, kExecutableHeadBytes);
    if (!head) return failRemoving(base::wrap("stage binary", head.error()));
    if (!isExecutableFor(*head, options.Platform)) {
      return failRemoving(notExecutable(result.AssetName + " is not", options.Platform));
    }
    // Renaming over an earlier staged file replaces it in one step, so a
    // failure here keeps that file whole.
    if (auto r = renameFile(download, staged); !r) return failRemoving(base::wrap("stage binary", r.error()));
  }
  // Runs last because it needs the staged file to exist. On failure that file is removed, or the
  // next start would swap in a program that may not be runnable.
  if (auto r = copyPermissions(exe, staged); !r) {
    removeQuietly(staged);
    return base::fail(base::wrap("stage binary", r.error()));
  }
  return staged;
}

base::Result<std::filesystem::path> PrepareStagedUpdate(const base::Context& ctx, const Options& options,
                                                        const Result& result) {
  // Tested here as well, so that a missing asset is reported even when the executable path cannot
  // be found.
  if (result.AssetURL.empty()) return base::fail("no suitable asset found for this platform");
  auto exe = executablePath();
  if (!exe) return base::fail(exe.error());
  return prepareStagedUpdateFor(ctx, options, result, *exe);
}

}  // namespace update
