#include "helperd/tunnels.h"

namespace helperd {

// Without the RemoteError inside, replyForError would answer with the general "backend_failed"
// code.
base::Error codedError(std::string_view code, std::string message) {
  return ipc::RemoteError{std::string(code), std::move(message)}.error();
}

// Not pure virtual: an implementation that does not override it, such as UnsupportedTunnels,
// refuses removal this way.
base::Result<void> TunnelOps::RemoveMachineCert(const base::Context&, const std::string&) {
  return base::fail(codedError(ipc::CodeUnsupported, "this helper version does not remove machine certificates"));
}

namespace {

class UnsupportedTunnels final : public TunnelOps {
 public:
  base::Result<std::string> Status(const base::Context&, const std::string&, const std::string&) override {
    return base::fail(unsupported());
  }
  base::Result<std::vector<netlock::Endpoint>> Endpoints(const base::Context&, const std::string&) override {
    return base::fail(unsupported());
  }
  base::Result<void> Apply(const base::Context&, const ipc::TunnelSpec&) override { return base::fail(unsupported()); }
  base::Result<void> Remove(const base::Context&, const std::string&, const std::string&) override {
    return base::fail(unsupported());
  }
  base::Result<void> Up(const base::Context&, const std::string&, const std::string&) override {
    return base::fail(unsupported());
  }
  base::Result<void> Down(const base::Context&, const std::string&, const std::string&) override {
    return base::fail(unsupported());
  }
  base::Result<ipc::CertRef> ImportMachineCert(const base::Context&, const ipc::MachineCertRequest&) override {
    return base::fail(codedError(ipc::CodeUnsupported, "this helper version does not import machine certificates"));
  }
  // Succeeds, unlike the others: with no tunnels everything is already stopped, and a failure
  // would only hinder the caller.
  base::Result<void> StopAll(const base::Context&) override { return base::ok(); }

 private:
  static base::Error unsupported() {
    return codedError(ipc::CodeUnsupported, "this helper version does not manage OpenVPN or WireGuard tunnels");
  }
};

}  // namespace

std::shared_ptr<TunnelOps> NewUnsupportedTunnels() {
  return std::make_shared<UnsupportedTunnels>();
}

}  // namespace helperd
