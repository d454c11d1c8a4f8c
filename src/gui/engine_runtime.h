#pragma once

#include <memory>

#include "gui/engine.h"
#include "runtime/program.h"

namespace gui {

// The engine on the program's composition root.
std::unique_ptr<Engine> NewRuntimeEngine(runtime::Program& program);

}  // namespace gui
