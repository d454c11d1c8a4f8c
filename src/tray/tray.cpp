#include "tray/tray.h"

#include <iostream>
#include <memory>

#include "app/program_args.h"
#include "app/startup.h"
#include "gui/overlay.h"
#include "gui/prefs.h"
#include "gui/tray/run_tray.h"

namespace tray {

// The console paths create no QApplication, so "-cli" needs no display.
int Main(int argc, char** argv) {
  auto prefs = std::make_shared<gui::QtPrefs>();
  app::TrayPath path;
  path.prepare = [prefs](runtime::Options& opts) {
    opts.prefs = prefs.get();
    // The store is the program's: the root migrates a legacy entry and
    // fills an empty store itself, after this overlay.
    opts.overlay = [prefs](config::Config& cfg) { gui::applyPrefsToConfig(*prefs, cfg, nullptr, nullptr); };
  };
  path.run = [prefs](runtime::Program& program, const base::Context& ctx, const std::function<void()>& release) {
    return gui::RunTray(program, *prefs, ctx, release);
  };
  return app::Run(app::programArgs(argc, argv), std::cout, &path);
}

}  // namespace tray
