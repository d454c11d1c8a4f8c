#pragma once

// A release server on loopback for the update checker and dialogs: the
// GitHub releases list of "acme/telvix" and, beside it, a signed program
// for this build's platform.

#include <string>

#include "base/fs.h"
#include "config/config.h"
#include "gui/update/update_options.h"
#include "support/temp_dir.h"
#include "update/fake_program.h"
#include "update/loopback_server.h"
#include "update/test_crypto.h"

namespace guitest {

inline const std::string kNewProgram = updatetest::programFor(update::kBuildPlatform, "telvix 1.0.41");
inline const std::string kOldProgram = updatetest::programFor(update::kBuildPlatform, "telvix 1.0.40");

struct ReleaseServer {
  struct Release {
    std::string tag = "v1.0.41";
    std::string htmlURL = "https://github.com/acme/telvix/releases/tag/v1.0.41";
    std::string notes = "Faster reconnects.\nFixes the tray icon.";
    bool prerelease = false;
    bool asset = true;
    // The signature file served beside the asset.
    bool goodSignature = true;
    int assetStatus = 200;
  };

  ReleaseServer() { (void)base::writeFileAtomic(exe, kOldProgram); }

  void publish(const Release& r) {
    const std::string name = updatetest::assetNameFor(update::kBuildPlatform);
    std::string assets = "[]";
    if (r.asset) {
      assets = R"([{"name":")" + name + R"(","browser_download_url":")" + server.url("/dl/" + name) +
               R"("},{"name":")" + name + R"(.sig","browser_download_url":")" + server.url("/dl/" + name + ".sig") +
               R"("}])";
      server.route("/dl/" + name, updatetest::Reply{r.assetStatus, kNewProgram});
      const std::string signedText = r.goodSignature ? kNewProgram : kOldProgram;
      server.route("/dl/" + name + ".sig", updatetest::Reply{200, updatetest::toBase64(updatetest::sign(signedText))});
    }
    releases(R"([{"tag_name":")" + r.tag + R"(","name":"Telvix","prerelease":)" + (r.prerelease ? "true" : "false") +
             R"(,"draft":false,"body":)" + jsonText(r.notes) + R"(,"html_url":")" + r.htmlURL +
             R"(","published_at":"2026-12-14T10:00:00Z","assets":)" + assets + "}]");
  }

  void releases(const std::string& json, int status = 200) {
    server.route("/repos/acme/telvix/releases", updatetest::Reply{status, json});
  }

  // A configuration that checks this server's repository and requires
  // signatures made with the test key.
  config::Config config() const {
    config::Config c;
    c.UpdateRepo = " acme/telvix ";
    c.UpdateChannel = "stable";
    c.UpdatePublicKey = updatetest::kPublicHex;
    c.UpdateRequireSignature = true;
    return c;
  }

  gui::UpdateSeams seams() const { return {.client = nullptr, .apiBaseURL = server.base(), .executable = exe}; }

  std::string file(const std::filesystem::path& p) const { return base::readFile(p).value_or("<missing>"); }

  static std::string jsonText(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '\n')
        out += "\\n";
      else if (c == '"' || c == '\\')
        out += std::string("\\") + c;
      else
        out += c;
    }
    return out + "\"";
  }

  updatetest::LoopbackServer server;
  testsupport::TempDir dir;
  std::filesystem::path exe = dir / "telvix";
};

}  // namespace guitest
