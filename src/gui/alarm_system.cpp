#include "gui/alarm_system.h"

namespace gui {
namespace {

// Stands in until the alert sound module is linked: it plays nothing and
// says so once in the log, so a silent alarm is never mistaken for a
// working one.
class SilentAlarm final : public Alarm {
 public:
  explicit SilentAlarm(logging::Logger log) : log_(std::move(log)) {}
  void Started() override {}
  void Loop(const std::string&) override {
    if (!warned_) log_.warn("alert sounds are not part of this build");
    warned_ = true;
  }
  base::Duration Stop(base::Duration) override { return base::Duration::zero(); }
  void StopNow() override {}
  void BeepSuccess() override {}
  void BeepDisconnect() override {}

 private:
  logging::Logger log_;
  bool warned_ = false;
};

}  // namespace

std::unique_ptr<Alarm> NewSystemAlarm(logging::Logger log) {
  return std::make_unique<SilentAlarm>(std::move(log));
}

}  // namespace gui
