#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"

namespace testsupport {

// The platform's file system with one step made to fail and temporary
// files counted.
class FaultFs final : public base::FileSystem {
 public:
  enum class Step { None, CreateTemp, SetMode, Write, Sync, Close, Rename, Read, Restrict };

  Step failAt = Step::None;
  int temps = 0;  // temporary files created
  // Runs once the store file has been read (a rival changing the folder).
  std::function<void()> afterRead;
  // Runs when a save reaches a step: CreateTemp once the temporary file is
  // made, Write halfway through the data, Sync and Rename before they
  // happen (where a test stops or kills the writer).
  std::function<void(Step)> reached;

  base::Result<std::string> userConfigDir() override { return os_->userConfigDir(); }
  base::Result<std::string> absolute(std::string_view path) override { return os_->absolute(path); }
  base::Result<void> makeDirs(const std::string& dir) override { return os_->makeDirs(dir); }
  base::Result<Info> inspect(const std::string& path) override { return os_->inspect(path); }
  base::Result<std::unique_ptr<ReadFile>> openRead(const std::string& path) override {
    auto f = os_->openRead(path);
    if (!f) return f;
    return std::unique_ptr<ReadFile>(std::make_unique<FaultReadFile>(std::move(*f), *this));
  }
  base::Result<std::unique_ptr<TempFile>> createTemp(const std::string& dir, const std::string& name) override {
    if (failAt == Step::CreateTemp) return injected();
    auto f = os_->createTemp(dir, name);
    if (!f) return f;
    ++temps;
    if (reached) reached(Step::CreateTemp);
    return std::unique_ptr<TempFile>(std::make_unique<FaultFile>(std::move(*f), *this));
  }
  base::Result<void> rename(const std::string& from, const std::string& to) override {
    if (reached) reached(Step::Rename);
    if (failAt == Step::Rename) return injected();
    return os_->rename(from, to);
  }
  base::Result<void> remove(const std::string& path) override { return os_->remove(path); }
  base::Result<std::vector<std::string>> list(const std::string& dir) override { return os_->list(dir); }

 private:
  static std::unexpected<base::Error> injected() { return base::fail(std::string("injected failure")); }

  class FaultReadFile final : public ReadFile {
   public:
    FaultReadFile(std::unique_ptr<ReadFile> f, FaultFs& fs) : f_(std::move(f)), fs_(fs) {}
    base::Result<std::string> readAtMost(std::size_t limit) override {
      if (fs_.failAt == Step::Read) return injected();
      auto data = f_->readAtMost(limit);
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
    FaultFile(std::unique_ptr<TempFile> f, FaultFs& fs) : f_(std::move(f)), fs_(fs), failAt_(fs.failAt) {}
    const std::string& path() const override { return f_->path(); }
    base::Result<void> setMode(unsigned mode) override {
      return failAt_ == Step::SetMode ? injected() : f_->setMode(mode);
    }
    base::Result<void> write(std::string_view data) override {
      if (failAt_ != Step::Write && !fs_.reached) return f_->write(data);
      const std::string_view half = data.substr(0, data.size() / 2);
      if (auto r = f_->write(half); !r) return r;
      if (fs_.reached) fs_.reached(Step::Write);
      if (failAt_ == Step::Write) return injected();  // a short write, then the failure
      return f_->write(data.substr(half.size()));
    }
    base::Result<void> sync() override {
      if (fs_.reached) fs_.reached(Step::Sync);
      return failAt_ == Step::Sync ? injected() : f_->sync();
    }
    base::Result<void> close() override {
      auto r = f_->close();
      return failAt_ == Step::Close ? injected() : r;
    }

   private:
    std::unique_ptr<TempFile> f_;
    FaultFs& fs_;
    Step failAt_;
  };

  std::shared_ptr<base::FileSystem> os_ = base::NewPlatformFileSystem();
};

}  // namespace testsupport
