#pragma once

// Qt tests only: what a test of the tray application sets up before it
// builds gui::TrayApp, over the fakes of tests/gui/fakes.h.

#include <functional>

#include "base/fs.h"
#include "config/config.h"
#include "gui/fakes.h"
#include "gui/prefs.h"
#include "gui/tray/tray_app.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace guitest {

// The engine with the test's configuration, preferences in a file of the
// test's own, the fake alarm on the fake clock and a notifier that
// records. deps() hands them to a TrayApp; the test adds what it varies.
struct TrayAppParts {
  explicit TrayAppParts(config::Config cfg = watching("Office")) : engine(std::move(cfg)) {}

  // A configuration that watches `entry` with notifications on.
  static config::Config watching(const std::string& entry) {
    config::Config c;
    c.VPNEntryName = entry;
    c.Notifications = true;
    return c;
  }

  gui::TrayDeps deps() {
    gui::TrayDeps d;
    d.engine = &engine;
    d.prefs = &prefs;
    d.alarm = &alarm;
    d.notifier = &notifier;
    d.releaseContext = [this] { ++released; };
    return d;
  }

  testsupport::FakeClock clock;
  testsupport::TempDir dir;
  gui::QtPrefs prefs{base::utf8FromPath(dir / "prefs.ini")};
  FakeAlarm alarm{clock};
  FakeNotifier notifier;
  FakeEngine engine;
  int released = 0;
};

}  // namespace guitest
