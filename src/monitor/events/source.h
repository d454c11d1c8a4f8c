#pragma once

#include <functional>
#include <memory>

#include "base/error.h"

namespace monitor::events {

// Tells the monitor that the OS saw the network change (a link went down,
// an address went away, a VPN connection changed state), so the watched
// profile is checked now instead of at the next tick. A notice carries no
// verdict: the check that follows is an ordinary one.
class Source {
 public:
  virtual ~Source() = default;
  // Begins delivery. `changed` runs on the source's own thread after every
  // change the OS reports, possibly many times in a burst; `broken` runs at
  // most once, when the source stops working after it started. When Start
  // fails neither ever runs. Called at most once per source.
  virtual base::Result<void> Start(std::function<void()> changed, std::function<void(const base::Error&)> broken) = 0;
  // Ends delivery: once it returns neither callback runs again. Harmless
  // when repeated or when Start was never called or failed.
  virtual void Stop() = 0;
};

// What `broken` gets, wrapped, when only some of a source's notices are
// lost and the others still come (Linux: NetworkManager's, when the system
// bus goes away; the kernel's keep coming).
extern const base::Error ErrSomeNoticesLost;

// Each run of the monitor takes a fresh source.
using SourceFactory = std::function<std::unique_ptr<Source>()>;

// The platform's notices. Linux: the kernel's link and address changes
// (rtnetlink) and, where NetworkManager runs, its active connections'
// state changes on the system bus. Windows: interface and unicast address
// changes (IP Helper) and RAS connects and disconnects.
std::unique_ptr<Source> NewPlatformSource();

}  // namespace monitor::events
