#include <memory>

#include "monitor/events/linux.h"

namespace monitor::events {
namespace {

// The kernel's notices are the ones that must work; NetworkManager's are
// taken where it runs and quietly left out where it does not (a server, a
// container, a desktop with another network manager), since the kernel
// already reports the tunnel device going away.
class LinuxSource final : public Source {
 public:
  base::Result<void> Start(std::function<void()> changed, std::function<void(const base::Error&)> broken) override {
    kernel_ = NewNetlinkSource();
    if (auto started = kernel_->Start(changed, broken); !started) {
      kernel_.reset();
      return started;
    }
    nm_ = NewNetworkManagerSource();
    if (!nm_->Start(changed, broken)) nm_.reset();
    return base::ok();
  }

  void Stop() override {
    if (nm_) nm_->Stop();
    if (kernel_) kernel_->Stop();
  }

 private:
  std::unique_ptr<Source> kernel_;
  std::unique_ptr<Source> nm_;
};

}  // namespace

std::unique_ptr<Source> NewPlatformSource() {
  return std::make_unique<LinuxSource>();
}

}  // namespace monitor::events
