#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connstore/store.h"

namespace testsupport {

// A connection store in memory holding what the test puts in `conns`.
// Put appends; Delete forgets nothing.
class MemoryStore final : public connstore::Store {
 public:
  std::vector<vpnconn::Connection> conns;
  // List in the real store's order (by name) instead of insertion order.
  bool sortedByName = false;
  // Put refuses records with these names, as a name conflict would.
  std::vector<std::string> refuse;

  std::vector<vpnconn::Connection> List() const override {
    auto list = conns;
    if (sortedByName) {
      std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
    }
    return list;
  }
  std::optional<vpnconn::Connection> Get(std::string_view id) const override {
    for (const auto& c : conns) {
      if (c.ID == id) return c;
    }
    return std::nullopt;
  }
  base::Result<void> Put(const vpnconn::Connection& c) override {
    if (std::find(refuse.begin(), refuse.end(), c.Name) != refuse.end()) return base::fail("name conflict");
    conns.push_back(c);
    return base::ok();
  }
  base::Result<void> Delete(std::string_view) override { return base::ok(); }
};

// A record with an ID, a name and a type (L2TP unless said).
inline vpnconn::Connection conn(const char* id, const char* name, const char* type = "l2tp") {
  vpnconn::Connection c;
  c.ID = id;
  c.Name = name;
  c.Type = type;
  return c;
}

}  // namespace testsupport
