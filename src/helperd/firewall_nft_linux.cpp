#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <nftables/libnftables.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include "helperd/nft_script.h"
#include "helperd/platform.h"

namespace helperd {

namespace {

// One libnftables context with its output and errors buffered. Contexts
// are not safe for concurrent use: each sits behind its own lock.
class NftContext {
 public:
  explicit NftContext(nft_ctx* ctx) : ctx_(ctx) {}
  ~NftContext() { nft_ctx_free(ctx_); }
  NftContext(const NftContext&) = delete;
  NftContext& operator=(const NftContext&) = delete;

  static base::Result<std::unique_ptr<NftContext>> Open() {
    nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    if (ctx == nullptr) return base::fail("create nftables context");
    if (nft_ctx_buffer_output(ctx) != 0 || nft_ctx_buffer_error(ctx) != 0) {
      nft_ctx_free(ctx);
      return base::fail("set up nftables output buffers");
    }
    return std::make_unique<NftContext>(ctx);
  }

  base::Result<std::string> run(const std::string& cmd) {
    std::lock_guard lock(mu_);
    const int rc = nft_run_cmd_from_buffer(ctx_, cmd.c_str());
    std::string out = nft_ctx_get_output_buffer(ctx_);
    std::string err = nft_ctx_get_error_buffer(ctx_);
    if (rc != 0) {
      while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
      return base::fail(err.empty() ? "nftables refused the request" : err);
    }
    return out;
  }

 private:
  std::mutex mu_;
  nft_ctx* ctx_;
};

// The driver of an interface as ethtool reports it, asked over a socket
// of the service's own network namespace; empty when there is no such
// interface.
std::string driverOf(int fd, const std::string& name) {
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  req.ifr_data = reinterpret_cast<char*>(&info);
  if (::ioctl(fd, SIOCETHTOOL, &req) != 0) return {};
  return std::string(info.driver, strnlen(info.driver, sizeof info.driver));
}

int indexOf(int fd, const std::string& name) {
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  if (::ioctl(fd, SIOCGIFINDEX, &req) != 0) return 0;
  return req.ifr_ifindex;
}

// The lock's table through libnftables. Changes go through one context;
// the tamper check lists through another, so a check (as slow as applying)
// never holds up a lock or an unlock.
class NftFirewall final : public Firewall {
 public:
  NftFirewall(std::unique_ptr<NftContext> change, std::unique_ptr<NftContext> list)
      : change_(std::move(change)), list_(std::move(list)) {}

  base::Result<void> Apply(const LockPlan& plan) override {
    std::lock_guard lock(changeMu_);
    return applyLocked(NftLockScript(plan, TunnelDevicesOf(plan, LinuxTunnelDevice)));
  }

  base::Result<void> Refresh(const LockPlan& plan) override {
    std::lock_guard lock(changeMu_);
    std::string script = NftLockScript(plan, TunnelDevicesOf(plan, LinuxTunnelDevice));
    {
      std::lock_guard state(stateMu_);
      if (applied_ && script == lastScript_) return base::ok();
    }
    return applyLocked(std::move(script));
  }

  base::Result<void> Remove() override {
    std::lock_guard lock(changeMu_);
    if (auto r = change_->run(NftUnlockScript()); !r) {
      return base::fail(base::wrap("remove nftables rules", r.error()));
    }
    setState(false);
    std::lock_guard state(stateMu_);
    lastScript_.clear();
    return base::ok();
  }

  // The first check after an Apply takes the listing it compares later
  // checks with; a listing raced by a newer Apply proves nothing and waits
  // for the next check.
  base::Result<bool> Intact() override {
    std::uint64_t gen = 0;
    {
      std::lock_guard lock(stateMu_);
      if (!applied_) return false;
      gen = generation_;
    }
    auto listing = list_->run(listCommand());
    std::lock_guard lock(stateMu_);
    if (generation_ != gen) return true;
    // A missing table fails to list: that is "not intact", not an error.
    if (!listing) return false;
    if (reference_.empty()) {
      reference_ = std::move(*listing);
      return true;
    }
    return *listing == reference_;
  }

 private:
  static std::string listCommand() {
    return "list table " + std::string(NftFamily) + " " + std::string(NftTable) + "\n";
  }

  base::Result<void> applyLocked(std::string script) {
    if (auto r = change_->run(script); !r) return base::fail(base::wrap("apply nftables rules", r.error()));
    setState(true);
    std::lock_guard state(stateMu_);
    lastScript_ = std::move(script);
    return base::ok();
  }

  void setState(bool applied) {
    std::lock_guard lock(stateMu_);
    applied_ = applied;
    reference_.clear();
    ++generation_;
  }

  std::mutex changeMu_;
  std::unique_ptr<NftContext> change_;
  std::unique_ptr<NftContext> list_;
  std::mutex stateMu_;
  bool applied_ = false;
  std::uint64_t generation_ = 0;
  std::string reference_;   // the table as first listed after the last Apply
  std::string lastScript_;  // the batch of the last Apply
};

}  // namespace

// Tunnels by what they are: tun/tap devices (OpenVPN, wireguard-go),
// WireGuard and PPP devices. The name is asked again for the index found,
// so a rename between the two questions cannot slip another device in.
std::optional<TunnelDevice> LinuxTunnelDevice(std::string_view name) {
  if (!validInterfaceName(name)) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const std::string n(name);
  const int index = indexOf(fd, n);
  const std::string driver = index > 0 ? driverOf(fd, n) : std::string();
  ::close(fd);
  if (driver != "tun" && driver != "wireguard" && driver != "ppp") return std::nullopt;
  char now[IF_NAMESIZE] = {};
  if (::if_indextoname(static_cast<unsigned>(index), now) == nullptr || n != now) return std::nullopt;
  return TunnelDevice{n, static_cast<std::uint64_t>(index)};
}

base::Result<std::shared_ptr<Firewall>> NewPlatformFirewall() {
  auto change = NftContext::Open();
  if (!change) return base::fail(change.error());
  auto list = NftContext::Open();
  if (!list) return base::fail(list.error());
  return std::shared_ptr<Firewall>(std::make_shared<NftFirewall>(std::move(*change), std::move(*list)));
}

}  // namespace helperd
