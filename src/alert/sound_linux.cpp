#include "alert/alert.h"
#include "alert/player_linux.h"

namespace alert {

void Loop(std::string_view path, const logging::Logger& log) {
  detail::processPlayer().loop(path, log);
}

void Stop() {
  detail::processPlayer().stop();
}

void BeepSuccess() {
  detail::processPlayer().beep(detail::Beep::Success);
}

void BeepDisconnect() {
  detail::processPlayer().beep(detail::Beep::Disconnect);
}

}  // namespace alert
