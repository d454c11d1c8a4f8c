#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/netaddr.h"

namespace vpnrules {

using namespace std::chrono_literals;

// Whether a tunnel still carries traffic, judged from what came out of it.
//
// An interface that is up says nothing about the server behind it: a
// WireGuard interface stays up without a peer, an OpenVPN device with
// persist-tun stays up while OpenVPN retries. What counts is that packets
// keep arriving. A tunnel that received nothing since the last look is sent
// one small probe; a live WireGuard peer answers any data packet within
// 10 s (its passive keep-alive) and a server's kernel usually answers at
// once (the probe's hop limit of 1 makes it answer "time exceeded" or "port
// unreachable"). Only a probe left unanswered for `answerWithin` condemns
// the tunnel, so an idle tunnel is probed, never condemned for its silence.
//
// The caller samples a counter of what the tunnel received (any unit, any
// change counts: a device made anew starts from zero) at each check,
// sends a probe when told to, and passes the counter of what the system
// sent into the tunnel where it has one (the probes it sent itself taken
// out).
struct DataPathOptions {
  // How long a live peer may take to answer a probe: WireGuard's passive
  // keep-alive comes 10 s after the peer received data, plus the round trip.
  base::Duration answerWithin = 12s;
  // Where nothing but a probe's answer shows (a userspace WireGuard hides
  // its keep-alives from the device's counters; a server may answer no
  // ICMP), an unanswered probe proves nothing until this tunnel has been
  // seen to answer one. Traffic that the system itself sent and that stays
  // unanswered still condemns it.
  bool condemnOnlyAfterAnAnswer = false;
  // How long traffic the system sent may stay unanswered; zero: the
  // system's own traffic is not judged.
  base::Duration sentUnansweredWithin{0};
};

class DataPath {
 public:
  explicit DataPath(DataPathOptions o = {}) : o_(o) {}

  struct Step {
    bool alive = true;
    // Send one probe now.
    bool probe = false;
    // How long the tunnel has been silent by the rule that decided: since
    // the first unanswered probe, or since unanswered sent traffic began.
    base::Duration silentFor{0};
  };

  // One check at `now` with the tunnel's received counter and, where the
  // system's own traffic is counted, its sent counter.
  Step observe(base::SteadyTime now, std::uint64_t received, std::optional<std::uint64_t> sent = std::nullopt);

  // Forget everything (the tunnel was made anew, or a reconnect began).
  void reset();

  // Whether an answer to a probe has been seen since the last reset.
  bool answerSeen() const { return answerSeen_; }

 private:
  DataPathOptions o_;
  bool started_ = false;
  std::uint64_t lastReceived_ = 0;
  std::optional<std::uint64_t> lastSent_;
  std::uint64_t receivedAtProbe_ = 0;
  std::optional<base::SteadyTime> firstProbe_;  // the oldest unanswered probe
  std::optional<base::SteadyTime> sentUnansweredSince_;
  bool answerSeen_ = false;
};

// Where a probe goes: an address the tunnel routes to its peer. Inside a
// prefix of its own address (the server usually holds the first host of
// the tunnel's subnet) when a route covers it, else the first host of the
// first routed prefix; a default route gets a documentation address (the
// hop limit of 1 keeps the probe from going past the server). None when
// nothing is routed through the tunnel. Only a family the tunnel has an
// address of (the probe's source) is chosen.
std::optional<base::IPAddr> probeTarget(const std::vector<base::IPPrefix>& ownAddresses,
                                        const std::vector<base::IPPrefix>& routed);

// Whether `a` lies inside `p`.
bool prefixContains(const base::IPPrefix& p, const base::IPAddr& a);

}  // namespace vpnrules
