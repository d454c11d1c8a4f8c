#include <nftables/libnftables.h>

#include <mutex>

#include "helperd/nft_script.h"
#include "helperd/platform.h"

namespace helperd {

namespace {

// The lock's table through libnftables. One context serves every call,
// under a lock: libnftables contexts are not safe for concurrent use.
class NftFirewall final : public Firewall {
 public:
  NftFirewall(nft_ctx* ctx) : ctx_(ctx) {}
  ~NftFirewall() override { nft_ctx_free(ctx_); }
  NftFirewall(const NftFirewall&) = delete;
  NftFirewall& operator=(const NftFirewall&) = delete;

  base::Result<void> Apply(const LockPlan& plan) override {
    std::lock_guard lock(mu_);
    if (auto r = run(NftLockScript(plan)); !r) return base::fail(base::wrap("apply nftables rules", r.error()));
    auto listing = run(listCommand());
    if (!listing) return base::fail(base::wrap("list nftables rules", listing.error()));
    applied_ = std::move(*listing);
    return base::ok();
  }

  base::Result<void> Remove() override {
    std::lock_guard lock(mu_);
    if (auto r = run(NftUnlockScript()); !r) return base::fail(base::wrap("remove nftables rules", r.error()));
    applied_.clear();
    return base::ok();
  }

  base::Result<bool> Intact() override {
    std::lock_guard lock(mu_);
    if (applied_.empty()) return false;
    auto listing = run(listCommand());
    // A missing table fails to list: that is "not intact", not an error.
    if (!listing) return false;
    return *listing == applied_;
  }

 private:
  static std::string listCommand() {
    return "list table " + std::string(NftFamily) + " " + std::string(NftTable) + "\n";
  }

  base::Result<std::string> run(const std::string& cmd) {
    const int rc = nft_run_cmd_from_buffer(ctx_, cmd.c_str());
    std::string out = nft_ctx_get_output_buffer(ctx_);
    std::string err = nft_ctx_get_error_buffer(ctx_);
    if (rc != 0) {
      while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
      return base::fail(err.empty() ? "nftables refused the request" : err);
    }
    return out;
  }

  std::mutex mu_;
  nft_ctx* ctx_;
  std::string applied_;
};

}  // namespace

base::Result<std::shared_ptr<Firewall>> NewPlatformFirewall() {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return base::fail("create nftables context");
  if (nft_ctx_buffer_output(ctx) != 0 || nft_ctx_buffer_error(ctx) != 0) {
    nft_ctx_free(ctx);
    return base::fail("set up nftables output buffers");
  }
  return std::shared_ptr<Firewall>(std::make_shared<NftFirewall>(ctx));
}

}  // namespace helperd
