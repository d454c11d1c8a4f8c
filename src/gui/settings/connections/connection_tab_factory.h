#pragma once

#include "gui/engine.h"
#include "gui/settings/connection_tab.h"
#include "gui/settings/connections/connection_editor.h"

namespace gui {

// The "Connections" tab of the running program: the connection editor over
// the engine's store, keyring, provisioner and tunnel helper. Without a store
// or a provisioner the tab says that connections cannot be edited in this
// run. `engine` must outlive every tab the factory makes. `adjust`, when
// set, sees the editor's deps last, before the editor is built: tests answer
// its dialogs and run its tasks there.
ConnectionTabFactory NewConnectionTabFactory(Engine& engine, std::function<void(ConnectionEditor::Deps&)> adjust = {});

}  // namespace gui
