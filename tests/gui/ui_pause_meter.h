#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <algorithm>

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
inline constexpr qint64 kLongestUIPauseMs = 50;

}  // namespace guitest
