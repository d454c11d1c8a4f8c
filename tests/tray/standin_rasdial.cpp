// Stands in for rasdial.exe when the Windows tray application runs under
// Wine (tests/tray/wine_tray_smoke.sh): listing the active connections
// prints the file TELVIX_STANDIN_FILE names, which the test rewrites to
// connect and drop the entry; dialling or hanging up (any argument) fails
// the way rasdial does when the server cannot be reached.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char**) {
  if (argc > 1) {
    std::cout << "Remote Access error 868 - The remote connection was not made because the name of the remote "
                 "access server did not resolve.\n";
    return 868;
  }
  const char* path = std::getenv("TELVIX_STANDIN_FILE");
  std::ifstream in(path != nullptr ? path : "", std::ios::binary);
  if (!in) {
    std::cout << "No connections\nCommand completed successfully.\n";
    return 0;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::fwrite(text.str().data(), 1, text.str().size(), stdout);
  return 0;
}
