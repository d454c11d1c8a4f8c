/*
 * Gives a test its own empty folder under the system temp directory and deletes it, contents
 * included, when the object goes out of scope. Paths taken from it are useless after that.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace updatetest {

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The counter keeps several folders of one test apart; outside a running test there is no test
    // info, so the name part becomes x.
    path_ = std::filesystem::temp_directory_path() /
            ("telvix-update-" + std::string(info != nullptr ? info->name() : "x") + "-" +
             std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" + std::to_string(counter++));
    // A later run can arrive at the same name, so leftovers are cleared first.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload reports a failed delete without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // The names in the folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
    // directory_iterator promises no order, so sorting makes comparisons stable.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace updatetest
