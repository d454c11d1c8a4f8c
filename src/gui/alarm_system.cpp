/*
 * Adapts the alert module's free functions to the Alarm interface and adds one MinDuration that
 * ties Started to Stop, so the minimum is measured from the recorded start.
 */
#include "gui/alarm_system.h"

#include "alert/alert.h"

namespace gui {
namespace {

// The alert module's sounds and minimum duration.
class SystemAlarm final : public Alarm {
 public:
  explicit SystemAlarm(logging::Logger log) : log_(std::move(log)) {}
  void Started() override { min_.Started(); }
  void Loop(const std::string& path) override { alert::Loop(path, log_); }
  base::Duration Stop(base::Duration minimum) override { return min_.Stop(minimum); }
  // Goes straight to the alert module, past min_, so no minimum duration delays it.
  void StopNow() override { alert::Stop(); }
  void BeepSuccess() override { alert::BeepSuccess(); }
  void BeepDisconnect() override { alert::BeepDisconnect(); }

 private:
  logging::Logger log_;
  alert::MinDuration min_;
};

}  // namespace

std::unique_ptr<Alarm> NewSystemAlarm(logging::Logger log) {
  return std::make_unique<SystemAlarm>(std::move(log));
}

}  // namespace gui
