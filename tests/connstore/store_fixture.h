/*
 * Lets a test run the store against a real folder while choosing which disk operation breaks.
 * FaultFs passes calls on to the platform layer and wraps the read and temporary file handles it
 * gets back, so a fault can strike in the middle of a load or save, after real work has been done.
 * The free functions read and write the folder without going through the store, which makes them
 * an independent check of what it left on disk.
 */
#pragma once

// Shared by the connection store tests: a throw-away folder, a file system
// layer that fails a chosen step, and record builders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "base/fs.h"
#include "base/random.h"
#include "connstore/store.h"
#include "connstore/store_fs.h"
#include "support/fake_kv.h"
#include "support/temp_dir.h"

namespace connstore::storetest {

using ScratchDir = testsupport::TempDir;

// Binary mode keeps the bytes exact for comparisons; a file that cannot be opened reads as an
// empty string.
inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The parent folder must exist already: a failed open is not reported and leaves nothing written.
inline void writeAll(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Entries of a folder other than the store file.
inline std::vector<std::string> strayFiles(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename() != "connections.json") out.push_back(e.path().filename().string());
  }
  return out;
}

// The OS file layer with one step made to fail and operations counted.
class FaultFs final : public StoreFs {
 public:
  enum class Step { None, CreateTemp, RestrictTemp, Write, Sync, Close, Rename, Read, Restrict };

  // Reads and renames look at this when they run, while a temporary file copies it on creation, so
  // set it before the save starts.
  Step failAt = Step::None;
  int temps = 0;  // temporary files created
  // Runs once the store file has been read (a rival changing the folder).
  std::function<void()> afterRead;

  base::Result<std::string> userConfigDir() override { return os_->userConfigDir(); }
  base::Result<std::string> absolute(std::string_view path) override { return os_->absolute(path); }
  base::Result<void> makeDirs(const std::string& dir) override { return os_->makeDirs(dir); }
  base::Result<Info> inspect(const std::string& path) override { return os_->inspect(path); }
  base::Result<std::unique_ptr<ReadFile>> openRead(const std::string& path) override {
    auto f = os_->openRead(path);
    if (!f) return f;
    // The handle keeps a reference to this object and must not outlive it; in return it sees later
    // changes to failAt and afterRead.
    return std::unique_ptr<ReadFile>(std::make_unique<FaultReadFile>(std::move(*f), *this));
  }
  base::Result<std::unique_ptr<TempFile>> createTemp(const std::string& dir, const std::string& name) override {
    // Checked before the real call, so this failure leaves no file behind and does not raise
    // temps.
    if (failAt == Step::CreateTemp) return injected();
    auto f = os_->createTemp(dir, name);
    if (!f) return f;
    ++temps;
    return std::unique_ptr<TempFile>(std::make_unique<FaultFile>(std::move(*f), failAt));
  }
  base::Result<void> rename(const std::string& from, const std::string& to) override {
    if (failAt == Step::Rename) return injected();
    return os_->rename(from, to);
  }
  base::Result<void> remove(const std::string& path) override { return os_->remove(path); }
  base::Result<std::vector<std::string>> list(const std::string& dir) override { return os_->list(dir); }

 private:
  // An unexpected value converts to a Result of any value type, so one helper serves them all.
  static std::unexpected<base::Error> injected() { return base::fail(std::string("injected failure")); }

  class FaultReadFile final : public ReadFile {
   public:
    FaultReadFile(std::unique_ptr<ReadFile> f, FaultFs& fs) : f_(std::move(f)), fs_(fs) {}
    base::Result<std::string> readAtMost(std::size_t limit) override {
      if (fs_.failAt == Step::Read) return injected();
      auto data = f_->readAtMost(limit);
      // The handle is still open here, so the hook can swap the path between the read and a
      // restrict() that follows.
      if (fs_.afterRead) fs_.afterRead();
      return data;
    }
    base::Result<void> restrict() override { return fs_.failAt == Step::Restrict ? injected() : f_->restrict(); }

   private:
    std::unique_ptr<ReadFile> f_;
    FaultFs& fs_;
  };

  class FaultFile final : public TempFile {
   public:
    FaultFile(std::unique_ptr<TempFile> f, Step failAt) : f_(std::move(f)), failAt_(failAt) {}
    const std::string& path() const override { return f_->path(); }
    base::Result<void> restrict() override { return failAt_ == Step::RestrictTemp ? injected() : f_->restrict(); }
    base::Result<void> write(std::string_view data) override {
      if (failAt_ != Step::Write) return f_->write(data);
      (void)f_->write(data.substr(0, data.size() / 2));  // a short write, then the failure
      return injected();
    }
    base::Result<void> sync() override { return failAt_ == Step::Sync ? injected() : f_->sync(); }
    base::Result<void> close() override {
      // The real close comes first, so an injected failure does not leave the file open.
      auto r = f_->close();
      return failAt_ == Step::Close ? injected() : r;
    }

   private:
    std::unique_ptr<TempFile> f_;
    Step failAt_;
  };

  std::shared_ptr<StoreFs> os_ = NewPlatformStoreFs();
};

inline vpnconn::Connection unmanaged(std::string name, std::string user = "") {
  vpnconn::Connection c;
  // Each call gets its own ID, so two records built with one name clash by name only.
  c.ID = vpnconn::NewID().value();
  c.Name = std::move(name);
  c.Username = std::move(user);
  return c;
}

// A record that uses every part of the JSON form.
inline vpnconn::Connection fullOpenVPN(std::string name) {
  vpnconn::Connection c = unmanaged(std::move(name), "alice");
  c.Type = "openvpn";
  c.Managed = true;
  c.Server = "vpn.example.com";
  c.Port = 1194;
  // The angle brackets and ampersand must come back intact although the file form escapes them.
  c.Cert =
      vpnconn::CertRef{"CurrentUser\\My", std::string(40, 'A'), "CN=alice <a&b>", base::Time{1767225600, 0, 0}, true};
  c.OpenVPN = vpnconn::OpenVPNOptions{"udp",           {{"vpn.example.com", 1194, "udp"}}, true, "crypt",
                                      {"AES-256-GCM"}, {{"verb", "3"}, {"nobind", ""}}};
  c.ProvisionedAt = base::Time{1767225600, 500000000, 0};
  return c;
}

}  // namespace connstore::storetest
