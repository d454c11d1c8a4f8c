#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/process.h"
#include "monitor/adapters.h"
#include "monitor/service_manager.h"
#include "monitor/system_view.h"
#include "support/fake_runner.h"

namespace testsupport {

// Services by name, answered as told; records every query.
class FakeServiceManager final : public monitor::ServiceManager {
 public:
  // Independent of `names`: a service listed there still answers NotInstalled unless it has an
  // entry here.
  std::map<std::string, monitor::ServiceState> states;  // missing: NotInstalled
  std::vector<std::string> names;                       // what List walks, in order
  std::optional<base::Error> queryError;
  std::optional<base::Error> listError;
  std::vector<std::string> queried;

  base::Result<monitor::ServiceState> Query(const base::Context&, const std::string& name) override {
    // Recorded before the error check, so failed queries count too.
    queried.push_back(name);
    if (queryError) return base::fail(*queryError);
    auto it = states.find(name);
    return it == states.end() ? monitor::ServiceState::NotInstalled : it->second;
  }
  base::Result<std::vector<std::string>> List(const base::Context&, const std::string& prefix) override {
    if (listError) return base::fail(*listError);
    std::vector<std::string> out;
    for (const auto& n : names) {
      const std::size_t cut = monitor::foldedPrefixLength(n, prefix);
      // Returns what follows the prefix: a cut of 4 turns "Tun$Office" into "Office". A name with
      // nothing after the prefix is left out.
      if (cut != std::string::npos && n.size() > cut) out.push_back(n.substr(cut));
    }
    return out;
  }
};

class FakeAdapterList final : public monitor::AdapterList {
 public:
  std::vector<monitor::Adapter> adapters;
  std::optional<base::Error> error;
  int calls = 0;

  base::Result<std::vector<monitor::Adapter>> List() override {
    ++calls;
    if (error) return base::fail(*error);
    return adapters;
  }
};

}  // namespace testsupport
