#pragma once

#include "gui/engine.h"
#include "gui/settings/connection_tab.h"

namespace gui {

// The "Connections" tab of the running program: the connection editor over
// the engine's store, keyring, provisioner and tunnel helper. Without a store
// or a provisioner the tab says that connections cannot be edited in this
// run. `engine` must outlive every tab the factory makes.
ConnectionTabFactory NewConnectionTabFactory(Engine& engine);

}  // namespace gui
