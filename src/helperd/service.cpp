#include "helperd/service.h"

#include "base/text.h"
#include "ipc/service_codec.h"
#include "netlock/json.h"
#include "vpnrules/kinds.h"
#include "vpnrules/tunnel_name.h"

namespace helperd {

namespace {

ipc::Response success() {
  ipc::Response r;
  r.V = ipc::ProtocolVersion;
  r.OK = true;
  return r;
}

ipc::Response fromVoid(const base::Result<void>& r) {
  return r ? success() : replyForError(r.error());
}

bool helperTunnelType(std::string_view type) {
  return type == vpnrules::TypeOpenVPN || type == vpnrules::TypeWireGuard;
}

}  // namespace

ipc::Response Service::Failure(std::string_view code, std::string message) {
  ipc::Response r;
  r.V = ipc::ProtocolVersion;
  r.OK = false;
  r.Code = std::string(code);
  r.Message = std::move(message);
  return r;
}

ipc::Response Service::Unauthorized() {
  return Failure(ipc::CodeUnauthorized, "this user is not allowed to use the Telvix helper");
}

ipc::Response replyForError(const base::Error& err) {
  if (const auto* remote = err.as<ipc::RemoteError>()) return Service::Failure(remote->Code, remote->Message);
  return Service::Failure(ipc::CodeBackendFailed, err.message());
}

Service::Service(std::shared_ptr<LockManager> lock, std::shared_ptr<SettingsStore> settings,
                 std::shared_ptr<TunnelOps> tunnels, logging::Logger logger, std::string version,
                 const base::Clock* clock)
    : lock_(std::move(lock)),
      settings_(std::move(settings)),
      tunnels_(std::move(tunnels)),
      logger_(std::move(logger)),
      version_(std::move(version)),
      clock_(clock) {}

// The allowed user is looked up for every request (the file store reads
// the file again only when it changed), so `install --allow` takes effect
// without a restart, and a settings file that cannot be read lets nobody
// but the administrator in.
bool Service::Authorized(const Peer& peer) {
  if (peer.Privileged) return true;
  auto s = settings_->Load();
  if (!s) {
    logger_.error("failed to read the helper settings", {logging::Error(s.error())});
    return false;
  }
  // SIDs compare without regard to case; user ids are digits.
  if (*s && !(*s)->AllowedPrincipal.empty() && base::equalFold((*s)->AllowedPrincipal, peer.Principal)) return true;
  logRefusal(peer.Principal);
  return false;
}

// Anyone may connect, so a caller that is refused in a loop must not be
// able to fill the disk through the log.
void Service::logRefusal(const std::string& principal) {
  const base::SteadyTime now = clock_->steadyNow();
  std::int64_t count = 0;
  {
    std::lock_guard lock(refusedMu_);
    auto it = refused_.find(principal);
    if (it == refused_.end()) {
      if (refused_.size() >= 1024) refused_.clear();
      it = refused_.emplace(principal, Refusals{now - RefusalLogInterval, 0}).first;
    }
    ++it->second.unlogged;
    if (now - it->second.logged < RefusalLogInterval) return;
    count = std::exchange(it->second.unlogged, 0);
    it->second.logged = now;
  }
  logger_.warn("request refused: caller not allowed",
               {logging::String("principal", principal), logging::Int("refused", count)});
}

ipc::Response Service::Handle(const base::Context& ctx, const Peer& peer, std::string_view line) {
  if (!Authorized(peer)) return Unauthorized();
  auto req = ipc::DecodeRequest(line);
  if (!req) return Failure(CodeBadRequest, req.error().message());
  // Secrets go as soon as the request has been acted on, on every path.
  struct Wipe {
    ipc::Request& r;
    ~Wipe() { ipc::WipeSecrets(r); }
  } wipe{*req};
  if (req->V != ipc::ProtocolVersion) return Failure(ipc::CodeVersion, "protocol version mismatch");
  return dispatch(ctx, *req);
}

ipc::Response Service::dispatch(const base::Context& ctx, const ipc::Request& req) {
  const std::string_view op = req.Op;
  if (op == ipc::OpHeartbeat) {
    lock_->Heartbeat();
    return success();
  }
  if (op == ipc::OpVersion) {
    auto r = success();
    r.Version = version_;
    return r;
  }
  if (op == ipc::OpLock) return lock(ctx, req);
  if (op == ipc::OpUnlock) return fromVoid(lock_->Unlock());
  if (op == ipc::OpStatus || op == ipc::OpEndpoints || op == ipc::OpTunnelApply || op == ipc::OpTunnelRemove ||
      op == ipc::OpTunnelUp || op == ipc::OpTunnelDown || op == ipc::OpCertImportMachine ||
      op == ipc::OpCertRemoveMachine) {
    return tunnelOp(ctx, req);
  }
  if (op.empty()) return Failure(CodeBadRequest, "missing operation");
  return Failure(ipc::CodeUnsupported, "unknown operation " + base::quote(op.substr(0, 64)));
}

ipc::Response Service::lock(const base::Context& ctx, const ipc::Request& req) {
  if (req.Policy.empty()) return Failure(CodeInvalidPolicy, "lock request without a policy");
  auto policy = netlock::DecodePolicy(req.Policy, {.strict = true});
  if (!policy) return Failure(CodeInvalidPolicy, base::wrap("decode policy", policy.error()).message());
  if (auto v = policy->Validate(); !v) return Failure(CodeInvalidPolicy, v.error().message());
  auto locked = lock_->Lock(ctx, *policy);
  if (!locked) return replyForError(locked.error());
  auto r = success();
  r.Message = std::move(*locked);
  return r;
}

ipc::Response Service::tunnelOp(const base::Context& ctx, const ipc::Request& req) {
  const std::string_view op = req.Op;
  if (op == ipc::OpTunnelApply) {
    if (!req.Tunnel) return Failure(CodeInvalidTunnel, "tunnel.apply without a tunnel");
    if (auto v = req.Tunnel->Validate(); !v) {
      return Failure(CodeInvalidTunnel, base::wrap("invalid tunnel settings", v.error()).message());
    }
    return syncLock(fromVoid(tunnels_->Apply(ctx, *req.Tunnel)));
  }
  if (op == ipc::OpCertImportMachine) {
    if (!req.Cert || req.Cert->PKCS12.empty() || req.Cert->PKCS12.size() > 32768) {
      return Failure(CodeBadRequest, "machine certificate must be between 1 byte and 32 KiB");
    }
    auto cert = tunnels_->ImportMachineCert(ctx, *req.Cert);
    if (!cert) return replyForError(cert.error());
    auto r = success();
    r.Cert = std::move(*cert);
    return r;
  }
  if (op == ipc::OpCertRemoveMachine) {
    // Which certificates may go is the tunnels' business (only those the
    // service imported); here only the form of the name is checked.
    if (req.Thumbprint.size() != 40 ||
        req.Thumbprint.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return Failure(CodeBadRequest, "certificate thumbprint must be 40 hexadecimal digits");
    }
    return fromVoid(tunnels_->RemoveMachineCert(ctx, req.Thumbprint));
  }
  // The remaining operations name a tunnel; a bare "status" asks about the
  // service's tunnels as a whole.
  if (op == ipc::OpStatus && req.Name.empty()) {
    auto st = tunnels_->Status(ctx, {}, {});
    if (!st) return replyForError(st.error());
    auto r = success();
    r.State = *st;
    return r;
  }
  if (op != ipc::OpEndpoints && !helperTunnelType(req.Type)) {
    return Failure(CodeBadRequest, "tunnel type must be \"openvpn\" or \"wireguard\"");
  }
  const std::string_view typeForName = req.Type.empty() ? vpnrules::TypeOpenVPN : std::string_view(req.Type);
  if (!vpnrules::validTunnelName(req.Name, typeForName)) return Failure(CodeBadRequest, "invalid tunnel name");
  if (op == ipc::OpEndpoints) {
    auto eps = tunnels_->Endpoints(ctx, req.Name);
    if (!eps) return replyForError(eps.error());
    auto r = success();
    r.Endpoints = std::move(*eps);
    return r;
  }
  if (op == ipc::OpStatus) {
    auto st = tunnels_->Status(ctx, req.Name, req.Type);
    if (!st) return replyForError(st.error());
    auto r = success();
    r.State = *st;
    return r;
  }
  if (op == ipc::OpTunnelRemove) return syncLock(fromVoid(tunnels_->Remove(ctx, req.Name, req.Type)));
  if (op == ipc::OpTunnelUp) return syncLock(fromVoid(tunnels_->Up(ctx, req.Name, req.Type)));
  return syncLock(fromVoid(tunnels_->Down(ctx, req.Name, req.Type)));
}

ipc::Response Service::syncLock(ipc::Response reply) {
  // Also after a failure: an apply or remove that stopped half-way may
  // still have changed the set of tunnels.
  auto r = lock_->SetServiceTunnels(tunnels_->RunningInterfaces());
  if (r) return reply;
  logger_.error("failed to update the network lock for the service's tunnels", {logging::Error(r.error())});
  // The tunnel changed, but the lock in force does not know it: that is
  // no success.
  if (reply.OK) return replyForError(r.error());
  return reply;
}

}  // namespace helperd
