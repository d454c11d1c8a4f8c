#pragma once

// Shared by the connection store tests: a throw-away folder, a file system
// layer that fails a chosen step, and record builders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "base/fs.h"
#include "base/random.h"
#include "connstore/store.h"
#include "support/fake_kv.h"
#include "support/fault_fs.h"
#include "support/temp_dir.h"

namespace connstore::storetest {

using ScratchDir = testsupport::TempDir;

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeAll(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Entries of a folder other than the store file.
inline std::vector<std::string> strayFiles(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename() != "connections.json") out.push_back(e.path().filename().string());
  }
  return out;
}

using FaultFs = testsupport::FaultFs;

inline vpnconn::Connection unmanaged(std::string name, std::string user = "") {
  vpnconn::Connection c;
  c.ID = vpnconn::NewID().value();
  c.Name = std::move(name);
  c.Username = std::move(user);
  return c;
}

// A record that uses every part of the JSON form.
inline vpnconn::Connection fullOpenVPN(std::string name) {
  vpnconn::Connection c = unmanaged(std::move(name), "alice");
  c.Type = "openvpn";
  c.Managed = true;
  c.Server = "vpn.example.com";
  c.Port = 1194;
  c.Cert =
      vpnconn::CertRef{"CurrentUser\\My", std::string(40, 'A'), "CN=alice <a&b>", base::Time{1767225600, 0, 0}, true};
  c.OpenVPN = vpnconn::OpenVPNOptions{"udp",           {{"vpn.example.com", 1194, "udp"}}, true, "crypt",
                                      {"AES-256-GCM"}, {{"verb", "3"}, {"nobind", ""}}};
  c.ProvisionedAt = base::Time{1767225600, 500000000, 0};
  return c;
}

}  // namespace connstore::storetest
