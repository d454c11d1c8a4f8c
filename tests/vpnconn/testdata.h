#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vpnconn::testing {

// Fixture files live beside the tests. Under Wine the Unix source path is
// reached through drive Z:.
inline std::filesystem::path testdataPath(const std::string& name) {
  std::string dir = std::filesystem::path(__FILE__).parent_path().string();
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

}  // namespace vpnconn::testing
