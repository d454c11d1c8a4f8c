#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"

namespace monitor {

struct SystemView;

// What came out of a tunnel's device and what went into it, in packets.
struct TunnelCounters {
  std::uint64_t received = 0;  // accepted or refused: either shows the peer is there
  std::uint64_t sent = 0;
};

// The data path of the tunnels the user runs, followed from check to
// check: a device that is up says nothing about the server behind it.
// Nothing here needs privileges: the device's counters and a probe (one
// datagram with a hop limit of 1) that the server's side answers.
//
// What cannot be known this way: a userspace WireGuard (wireguard-go)
// keeps its peer's keep-alives out of the device's counters, and a server
// may answer no probe (ICMP filtered). So an unanswered probe condemns a
// tunnel only once this tunnel has been seen to answer one, and until then
// only traffic the system sent that stays unanswered does (where a window
// for it is given). The helper's own tunnels are judged by the helper,
// which reads what only root may read.
class TunnelWatch {
 public:
  struct Look {
    bool alive = true;
    base::Duration silentFor{0};  // how long nothing came when not alive
  };
  // One check of `device`. `sentWindow`: how long traffic the system sent
  // may stay unanswered (zero: not judged). A device the view cannot read
  // is not judged at all.
  Look check(const SystemView& view, const std::string& device, base::Duration sentWindow, base::SteadyTime now);

 private:
  struct Entry;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> devices_;
};

}  // namespace monitor
