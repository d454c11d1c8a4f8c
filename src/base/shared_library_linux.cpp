/*
 * Wraps the dynamic loader: load opens a library, symbol looks up functions and remembers the
 * first missing name, and bound turns that name into an error.
 */
#include <dlfcn.h>

#include "base/shared_library.h"

namespace base {

Result<SharedLibrary> SharedLibrary::load(const std::string& soname) {
  // RTLD_NOW makes unresolved functions fail here rather than at a later call.
  void* h = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    return fail("load " + soname + ": " + (why != nullptr ? why : "unknown error"));
  }
  return SharedLibrary(h, soname);
}

void* SharedLibrary::symbol(const char* name) {
  void* p = ::dlsym(handle_, name);
  if (p == nullptr && missing_.empty()) missing_ = name;
  return p;
}

Result<void> SharedLibrary::bound() const {
  if (!missing_.empty()) return fail(soname_ + " has no function " + missing_);
  return ok();
}

}  // namespace base
