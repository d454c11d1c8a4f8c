// A stand-in for an OS tool in tests: writes the bytes given in hexadecimal
// in TELVIX_STANDIN_OUTPUT to standard output, unchanged, and exits 0.
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main() {
#ifdef _WIN32
  // No line-end translation: the test decides every byte.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  const char* hex = std::getenv("TELVIX_STANDIN_OUTPUT");
  if (hex == nullptr) return 2;
  std::string bytes;
  for (std::size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
  }
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  return 0;
}
