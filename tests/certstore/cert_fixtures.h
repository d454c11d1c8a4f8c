#pragma once

// The certificate fixtures tests/certstore/make_fixtures.sh made at build
// time with the build machine's OpenSSL (see tests/CMakeLists.txt).

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace certstore::testing {

inline const char* kPassphrase = "s3cret pass";

inline std::filesystem::path fixturePath(const std::string& name) {
  std::string dir = TELVIX_CERT_FIXTURES;
#ifdef _WIN32
  // Under Wine the build folder is reached through drive Z:.
  if (!dir.empty() && dir[0] == '/') dir = "Z:" + dir;
#endif
  return std::filesystem::path(dir) / name;
}

// The whole file; empty when it is missing, which every test notices.
inline std::string fixture(const std::string& name) {
  std::ifstream in(fixturePath(name), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What OpenSSL says about a fixture certificate ("client" or "ca").
struct CertInfo {
  std::string thumbprint;
  std::string subject;
  std::int64_t notAfterUnix = 0;
};

inline CertInfo fixtureInfo(const std::string& name) {
  std::istringstream in(fixture(name + ".info"));
  CertInfo info;
  std::string seconds;
  std::getline(in, info.thumbprint);
  std::getline(in, info.subject);
  std::getline(in, seconds);
  if (!seconds.empty()) info.notAfterUnix = std::stoll(seconds);
  return info;
}

// `data` padded with line feeds to exactly `size` bytes (PEM ignores text
// after its last block).
inline std::string paddedTo(std::string data, std::size_t size) {
  data.resize(size, '\n');
  return data;
}

}  // namespace certstore::testing
