#pragma once

#include <string>

namespace runtime {

// Stored preferences of the tray application (absent in console mode). The
// root reads the connection choice from them; the tray application lays the
// rest over the configuration through Options::overlay.
class Preferences {
 public:
  virtual ~Preferences() = default;
  // The stored text, empty when unset.
  virtual std::string String(const std::string& key) const = 0;
};

}  // namespace runtime
