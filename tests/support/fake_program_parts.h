#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "helper/dialer.h"
#include "monitor/driver.h"

namespace testsupport {

// A driver that finds every connection up, or every one down, with the
// details "connected to NAME" / "not connected to NAME", and no endpoints.
class FixedDriver final : public monitor::Driver {
 public:
  explicit FixedDriver(bool connected) : connected_(connected) {}

  base::Result<std::vector<netlock::Endpoint>> Endpoints(const base::Context&, const config::Config&,
                                                         const std::string&) override {
    return std::vector<netlock::Endpoint>{};
  }
  monitor::StatusResult Status(const base::Context&, const config::Config&, const std::string& name) override {
    return {connected_, (connected_ ? "connected to " : "not connected to ") + name, std::nullopt};
  }

 private:
  bool connected_;
};

// A helper that is not there; counts the attempts to reach it.
class CountingDialer final : public helper::Dialer {
 public:
  base::Result<std::shared_ptr<helper::Conn>> DialContext(const base::Context&) override {
    ++dials;
    return base::fail("helper not running");
  }
  std::atomic<int> dials{0};
};

}  // namespace testsupport
