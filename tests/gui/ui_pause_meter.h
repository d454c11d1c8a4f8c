#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <algorithm>

#ifdef _WIN32
#include "helperd/under_wine_win.h"
#endif

namespace guitest {

// The largest pause between the ticks of a 5 ms timer on the
// user-interface thread while it runs events: how long that thread was
// kept from them (a window that does not repaint or take a click).
class UIPauseMeter : public QObject {
 public:
  UIPauseMeter() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(5);
    connect(&timer_, &QTimer::timeout, this, [this] { largest_ = std::max(largest_, since_.restart()); });
    since_.start();
    timer_.start();
  }
  // A pause still under way counts too: the thread may not have come back
  // to its events since.
  qint64 Largest() const { return std::max(largest_, since_.elapsed()); }

 private:
  QTimer timer_;
  QElapsedTimer since_;
  qint64 largest_ = 0;
};

// What the user-interface thread may be kept from its events at most.
// Under Wine the thread is also kept from them by Wine's own server and,
// on a loaded machine, by the scheduler: 80 to 100 ms were measured there
// at load 5 with nothing waiting on a keyring or a helper. So Wine gets
// 150 ms, still below every wait these tests provoke (a keyring call of
// 200 ms, a helper that answers after 1.5 s), so a wait on the thread
// still fails them.
inline qint64 longestUIPauseMs() {
#ifdef _WIN32
  if (helperd::testing::runningUnderWine()) return 150;
#endif
  return 50;
}
inline const qint64 kLongestUIPauseMs = longestUIPauseMs();

}  // namespace guitest
