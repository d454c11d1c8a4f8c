#pragma once

#include <memory>

#include "app/startup.h"
#include "gui/engine.h"

namespace gui {

// The engine on what the program's start-up built.
std::unique_ptr<Engine> NewStartupEngine(app::TrayStart& start);

}  // namespace gui
