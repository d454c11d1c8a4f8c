#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vpnimport::testing {

// Fixture files live beside the tests. Under Wine the Unix source path is
// reached through drive Z:.
inline std::filesystem::path testdataPath(const std::string& name) {
  // An absolute path from the build: __FILE__ may be relative to the build
  // folder when the compiler cache rewrites paths.
  std::string dir = std::string(TELVIX_TESTS_DIR) + "/vpnimport";
#ifdef _WIN32
  if (!dir.empty() && dir[0] == '/') dir = "Z:" + dir;
#endif
  return std::filesystem::path(dir) / "testdata" / name;
}

inline std::string readTestdata(const std::string& name) {
  std::ifstream in(testdataPath(name), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace vpnimport::testing
