#include <memory>

#include "monitor/events/linux.h"

namespace monitor::events {
namespace {

// The kernel's notices are the ones that must work; NetworkManager's are
// taken where a system bus runs (NetworkManager itself may start later)
// and quietly left out where none does (a container), since the kernel
// already reports the tunnel device going away. A system bus that goes
// away later is reported as notices lost, not as the source broken.
class LinuxSource final : public Source {
 public:
  base::Result<void> Start(std::function<void()> changed, std::function<void(const base::Error&)> broken) override {
    kernel_ = NewNetlinkSource();
    if (auto started = kernel_->Start(changed, broken); !started) {
      kernel_.reset();
      return started;
    }
    nm_ = NewNetworkManagerSource();
    auto lost = [broken](const base::Error& err) {
      broken(base::Error::wrapping(ErrSomeNoticesLost.message() + ": NetworkManager's: " + err.message(),
                                   ErrSomeNoticesLost));
    };
    if (!nm_->Start(changed, lost)) nm_.reset();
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
