#pragma once

#include <string>

#include "base/error.h"

namespace base {

// A shared library loaded when a feature first needs it rather than when the
// program starts (Linux; the Windows build links its libraries statically).
// A path that never uses the feature, like the console monitor that never
// downloads nor plays a sound, then does not pay at start-up for loading the
// library and everything it pulls in. A loaded library stays loaded for the
// life of the process.
class SharedLibrary {
 public:
  // Loads the library by its file name, e.g. "libcurl.so.4".
  static Result<SharedLibrary> load(const std::string& soname);

  // Sets `fn` to the library's function `name`. A missing function leaves
  // `fn` null and is reported by bound().
  template <class F>
  void bind(F*& fn, const char* name) {
    fn = reinterpret_cast<F*>(symbol(name));
  }
  // An error naming the first function bind() did not find.
  Result<void> bound() const;

 private:
  explicit SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  void* symbol(const char* name);

  void* handle_;
  std::string soname_;
  std::string missing_;
};

// The functions of one library that `bindAll(library, table)` binds into a
// Table, loaded by the first call and kept for the life of the process: every
// call returns the same table, or the same error. One call site per Table.
template <class Table, class BindAll>
const Result<Table>& loadOnce(const char* soname, BindAll bindAll) {
  static const Result<Table> loaded = [&]() -> Result<Table> {
    auto lib = SharedLibrary::load(soname);
    if (!lib) return fail(lib.error());
    Table table;
    bindAll(*lib, table);
    if (auto r = lib->bound(); !r) return fail(r.error());
    return table;
  }();
  return loaded;
}

}  // namespace base
