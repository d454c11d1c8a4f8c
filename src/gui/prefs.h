#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/preferences.h"

class QSettings;

namespace gui {

// The tray application's preference store: typed values under text keys.
// A missing key reads as the empty text or 0; booleans read with a fallback.
class Prefs : public runtime::Preferences {
 public:
  virtual bool Has(const std::string& key) const = 0;
  virtual std::int64_t Int(const std::string& key) const = 0;
  virtual bool Bool(const std::string& key, bool fallback) const = 0;
  virtual void SetString(const std::string& key, const std::string& value) = 0;
  virtual void SetInt(const std::string& key, std::int64_t value) = 0;
  virtual void SetBool(const std::string& key, bool value) = 0;
};

// Preferences in QSettings. The default store is the user's, keyed by the
// application ID "Telvix"; tests pass a file of their own. Safe to use
// from any thread (QSettings is reentrant and every call goes through one
// lock here).
class QtPrefs final : public Prefs {
 public:
  QtPrefs();
  explicit QtPrefs(const std::string& iniFile);
  ~QtPrefs() override;

  std::string String(const std::string& key) const override;
  bool Has(const std::string& key) const override;
  std::int64_t Int(const std::string& key) const override;
  bool Bool(const std::string& key, bool fallback) const override;
  void SetString(const std::string& key, const std::string& value) override;
  void SetInt(const std::string& key, std::int64_t value) override;
  void SetBool(const std::string& key, bool value) override;
  void Sync();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline constexpr const char* kAppID = "Telvix";

}  // namespace gui
