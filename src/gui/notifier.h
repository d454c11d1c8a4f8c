#pragma once

#include <memory>
#include <string>

#include "logging/logger.h"

namespace gui {

// Desktop notifications.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void Notify(const std::string& title, const std::string& text) = 0;
};

// The freedesktop notification service on the session bus. A missing
// service is logged once per failure and otherwise ignored.
std::unique_ptr<Notifier> NewDBusNotifier(logging::Logger log);

}  // namespace gui
