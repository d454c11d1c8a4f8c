#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vpnconn/tunnel_helper.h"

namespace testsupport {

// A TunnelHelper that answers TunnelStatus and TunnelEndpoints from fields
// and records every call by operation name.
class FakeTunnelHelper final : public vpnconn::TunnelHelper {
 public:
  // What TunnelStatus answers: a state, or an error when `statusError` is set.
  vpnconn::TunnelState status = "down";
  std::optional<base::Error> statusError;
  // Returned by every changing operation when set.
  std::optional<base::Error> opError;
  // What TunnelEndpoints answers: these endpoints, or an error when
  // `endpointsError` is set. `endpointsAsked` holds the records it was given.
  std::vector<netlock::Endpoint> endpoints;
  std::optional<base::Error> endpointsError;
  std::vector<vpnconn::Connection> endpointsAsked;
  bool machineCertKept = false;

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool called(const std::string& op) const {
    for (const auto& c : calls()) {
      if (c == op) return true;
    }
    return false;
  }

  base::Result<void> ApplyTunnel(const base::Context&, const vpnconn::Connection&, const vpnconn::Secrets&) override {
    return op("ApplyTunnel");
  }
  base::Result<vpnconn::CertRef> ImportMachineCert(const base::Context&, const std::string&,
                                                   const std::string&) override {
    record("ImportMachineCert");
    return vpnconn::CertRef{};
  }
  base::Result<void> RemoveTunnel(const base::Context&, const vpnconn::Connection&) override {
    return op("RemoveTunnel");
  }
  base::Result<void> TunnelDown(const base::Context&, const vpnconn::Connection&) override { return op("TunnelDown"); }
  base::Result<std::vector<netlock::Endpoint>> TunnelEndpoints(const base::Context&,
                                                               const vpnconn::Connection& c) override {
    record("TunnelEndpoints");
    {
      std::lock_guard lock(mu_);
      endpointsAsked.push_back(c);
    }
    if (endpointsError) return base::fail(*endpointsError);
    return endpoints;
  }
  base::Result<vpnconn::TunnelState> TunnelStatus(const base::Context&, const vpnconn::Connection&) override {
    record("TunnelStatus");
    if (statusError) return base::fail(*statusError);
    return status;
  }
  base::Result<void> TunnelUp(const base::Context&, const vpnconn::Connection&) override { return op("TunnelUp"); }
  // Answers "kept" (false) when `machineCertKept` is set.
  base::Result<bool> RemoveMachineCert(const base::Context&, const vpnconn::CertRef& ref) override {
    if (auto r = op("RemoveMachineCert " + ref.Thumbprint); !r) return base::fail(r.error());
    return !machineCertKept;
  }

 private:
  void record(const std::string& name) {
    std::lock_guard lock(mu_);
    calls_.push_back(name);
  }
  base::Result<void> op(const std::string& name) {
    record(name);
    if (opError) return base::fail(*opError);
    return base::ok();
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace testsupport
