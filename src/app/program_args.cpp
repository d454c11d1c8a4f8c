#include "app/program_args.h"

#if defined(_WIN32)
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include "base/text.h"
#endif

namespace app {

std::vector<std::string> programArgs([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  std::vector<std::string> args;
#if defined(_WIN32)
  // Arguments and console output travel as UTF-8 inside the program.
  SetConsoleOutputCP(CP_UTF8);
  int wargc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  for (int i = 1; wargv != nullptr && i < wargc; ++i) {
    std::wstring w(wargv[i]);
    args.push_back(base::utf8FromUTF16(std::u16string(w.begin(), w.end())));
  }
  if (wargv != nullptr) LocalFree(wargv);
#else
  args.assign(argv + 1, argv + argc);
#endif
  return args;
}

}  // namespace app
