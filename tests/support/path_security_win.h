#pragma once

// Windows tests of the helper service only: every security descriptor the
// service gives a path, as it passes it to the system.

// windows.h first: the other Win32 headers depend on it.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <mutex>
#include <string>
#include <vector>

#include "base/win.h"
#include "helperd/pipe_win.h"

namespace testsupport {

// While it lives, records each call of helperd::win::pathSecurityCalls()
// (the path and the descriptor's DACL in SDDL) and then makes it for real.
class PathSecurityRecorder {
 public:
  struct Call {
    std::string call;  // "create directory" or "set security"
    std::string path;
    std::string sddl;  // owner and DACL, "O:BAD:P(...)": P marks a DACL protected from inheritance
    bool operator==(const Call&) const = default;
  };

  PathSecurityRecorder() : saved_(helperd::win::pathSecurityCalls()) {
    current() = this;
    helperd::win::pathSecurityCalls() = {&recordSet, &recordCreate};
  }
  ~PathSecurityRecorder() {
    helperd::win::pathSecurityCalls() = saved_;
    current() = nullptr;
  }
  PathSecurityRecorder(const PathSecurityRecorder&) = delete;
  PathSecurityRecorder& operator=(const PathSecurityRecorder&) = delete;

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static PathSecurityRecorder*& current() {
    static PathSecurityRecorder* r = nullptr;
    return r;
  }

  // The owner (when the descriptor names one) and the DACL.
  static std::string sddlOf(PSECURITY_DESCRIPTOR sd) {
    wchar_t* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
      return "<unreadable descriptor>";
    }
    std::string out = base::win::utf8(text);
    LocalFree(text);
    return out;
  }

  void add(Call c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }

  static unsigned long recordSet(wchar_t* path, int type, unsigned long info, void* owner, void* group, void* dacl,
                                 void* sacl) {
    PathSecurityRecorder* self = current();
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    if (info & OWNER_SECURITY_INFORMATION) SetSecurityDescriptorOwner(&sd, owner, FALSE);
    if (info & DACL_SECURITY_INFORMATION) {
      SetSecurityDescriptorDacl(&sd, TRUE, static_cast<PACL>(dacl), FALSE);
      if (info & PROTECTED_DACL_SECURITY_INFORMATION) {
        SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
      }
    }
    self->add({"set security", base::win::utf8(path), sddlOf(&sd)});
    return self->saved_.setNamedSecurityInfo(path, type, info, owner, group, dacl, sacl);
  }

  static int recordCreate(const wchar_t* path, void* sa) {
    PathSecurityRecorder* self = current();
    const auto* attrs = static_cast<SECURITY_ATTRIBUTES*>(sa);
    self->add({"create directory", base::win::utf8(path),
               attrs != nullptr && attrs->lpSecurityDescriptor != nullptr ? sddlOf(attrs->lpSecurityDescriptor)
                                                                          : "<no descriptor>"});
    return self->saved_.createDirectory(path, sa);
  }

  helperd::win::PathSecurityCalls saved_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace testsupport
