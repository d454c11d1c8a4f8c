/*
 * Copies the tray module's bytes, found between two symbols in the program, into an in-memory
 * file, loads that through its /proc path and hands control to the module's entry function. Any
 * failing step prints one line on standard error and yields status 1.
 */
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "tray/program/load_module.h"

extern "C" const unsigned char telvix_tray_module_start[];
extern "C" const unsigned char telvix_tray_module_end[];

namespace tray {
namespace {

int fail(const std::string& why) {
  std::cerr << "Telvix: cannot start the tray application: " << why << "\n";
  return 1;
}

}  // namespace

// The module is written to an anonymous in-memory file and loaded from
// there: it never exists as a file anyone else could replace.
int runModule(int argc, char** argv) {
  const int fd = ::memfd_create("telvix-tray", MFD_CLOEXEC);
  if (fd < 0) return fail(std::string("memfd_create: ") + std::strerror(errno));
  const unsigned char* p = telvix_tray_module_start;
  while (p < telvix_tray_module_end) {
    // A write may take only part of the bytes, so the loop advances by what was accepted.
    const ssize_t n = ::write(fd, p, static_cast<std::size_t>(telvix_tray_module_end - p));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return fail(std::string("write module: ") + std::strerror(errno));
    }
    p += n;
  }
  // dlopen wants a path, and this one names the open descriptor, which must therefore stay open
  // until dlopen returns.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(why != nullptr ? why : "dlopen failed");
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, "telvix_tray_main"));
  if (entry == nullptr) return fail("the module has no entry");
  return entry(argc, argv);
}

}  // namespace tray
