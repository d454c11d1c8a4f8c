/*
 * Changes one environment variable for the whole process and puts its earlier state back at scope
 * end, so nested objects for the same name must end in reverse order.
 */
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "base/fs.h"
#include "base/text.h"

namespace testsupport {

// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Read before set() overwrites it. A variable that was absent leaves old_ empty, and the
    // destructor then removes it instead of leaving an empty value.
    if (hasVar(name_)) old_ = base::getEnv(name_);
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static bool hasVar(const std::string& name) {
#if defined(_WIN32)
    const std::u16string w = base::utf16FromUTF8(name);
    // With no buffer the call returns the size needed including the terminator, so a variable set
    // to empty text gives 1 and still counts as present.
    return GetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(w.c_str()), nullptr, 0) != 0;
#else
    return std::getenv(name.c_str()) != nullptr;
#endif
  }
  void set(const std::optional<std::string>& v) {
#if defined(_WIN32)
    const std::u16string n = base::utf16FromUTF8(name_);
    const std::u16string val = base::utf16FromUTF8(v.value_or(""));
    SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(n.c_str()),
                            v ? reinterpret_cast<const wchar_t*>(val.c_str()) : nullptr);
#else
    if (v) {
      ::setenv(name_.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
#endif
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace testsupport
