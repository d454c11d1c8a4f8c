#include "vpnrules/datapath.h"

namespace vpnrules {

DataPath::Step DataPath::observe(base::SteadyTime now, std::uint64_t received, std::optional<std::uint64_t> sent) {
  Step step;
  const bool receivedMore = started_ && received != lastReceived_;
  const bool sentMore = started_ && sent && lastSent_ && *sent != *lastSent_;
  started_ = true;
  lastReceived_ = received;
  lastSent_ = sent;

  if (firstProbe_ && received != receivedAtProbe_) {
    answerSeen_ = true;
    firstProbe_.reset();
  }
  // The system's own traffic that got nothing back: it was sent at the
  // latest now, so the wait for its answer starts now.
  if (receivedMore) {
    sentUnansweredSince_.reset();
  } else if (sentMore && !sentUnansweredSince_) {
    sentUnansweredSince_ = now;
  }

  if (!firstProbe_) {
    firstProbe_ = now;
    receivedAtProbe_ = received;
    step.probe = true;
  } else if (now - *firstProbe_ >= o_.answerWithin) {
    // Unanswered: ask at every look, so that a server that comes back (or
    // a handshake that a probe sets off) is seen at once.
    step.probe = true;
  }

  const base::Duration probeSilence = now - *firstProbe_;
  if (probeSilence >= o_.answerWithin && (answerSeen_ || !o_.condemnOnlyAfterAnAnswer)) {
    step.alive = false;
    step.silentFor = probeSilence;
  }
  if (o_.sentUnansweredWithin.count() > 0 && sentUnansweredSince_ &&
      now - *sentUnansweredSince_ >= o_.sentUnansweredWithin) {
    step.alive = false;
    step.silentFor = std::max(step.silentFor, now - *sentUnansweredSince_);
  }
  return step;
}

void DataPath::reset() {
  *this = DataPath(o_);
}

bool prefixContains(const base::IPPrefix& p, const base::IPAddr& a) {
  const base::IPAddr net = p.addr.unmap();
  const base::IPAddr addr = a.unmap();
  if (net.is4 != addr.is4 || p.bits < 0 || p.bits > net.bitLen()) return false;
  for (int bit = 0; bit < p.bits; ++bit) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((net.bytes[bit / 8] & mask) != (addr.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

namespace {

// The address `offset` past the prefix's network address; none when the
// prefix holds no such host.
std::optional<base::IPAddr> hostOf(const base::IPPrefix& p, unsigned offset) {
  base::IPAddr a = p.addr.unmap();
  a.zone.clear();
  const int len = a.bitLen();
  if (p.bits < 0 || p.bits > len) return std::nullopt;
  for (int bit = p.bits; bit < len; ++bit) a.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  if (p.bits == len) return offset == 0 ? std::optional<base::IPAddr>(a) : std::nullopt;
  // Offsets are tiny: they fit in the prefix unless it is a /31 or /127
  // and the offset is above 1.
  if (len - p.bits < 2 && offset > 1) return std::nullopt;
  unsigned carry = offset;
  for (int i = len / 8 - 1; i >= 0 && carry != 0; --i) {
    const unsigned sum = a.bytes[i] + carry;
    a.bytes[i] = static_cast<std::uint8_t>(sum & 0xff);
    carry = sum >> 8;
  }
  return a;
}

bool familyOf(const std::vector<base::IPPrefix>& own, bool is4) {
  if (own.empty()) return true;
  for (const auto& o : own) {
    if (o.addr.unmap().is4 == is4) return true;
  }
  return false;
}

bool isOwn(const std::vector<base::IPPrefix>& own, const base::IPAddr& a) {
  for (const auto& o : own) {
    base::IPAddr mine = o.addr.unmap();
    mine.zone.clear();
    if (mine == a) return true;
  }
  return false;
}

}  // namespace

std::optional<base::IPAddr> probeTarget(const std::vector<base::IPPrefix>& own,
                                        const std::vector<base::IPPrefix>& routed) {
  auto routedTo = [&](const base::IPAddr& a) {
    for (const auto& r : routed) {
      if (prefixContains(r, a)) return true;
    }
    return false;
  };
  // The tunnel's own subnet first; a host address (/32, /128) stands for
  // the provider's usual subnet around it (/24, /64).
  for (const auto& o : own) {
    const base::IPAddr mine = o.addr.unmap();
    const int width = mine.bitLen();
    base::IPPrefix subnet{mine, o.bits};
    if (o.bits >= width - 1) subnet.bits = mine.is4 ? 24 : 64;
    for (unsigned offset : {1u, 2u}) {
      auto host = hostOf(subnet, offset);
      if (host && !isOwn(own, *host) && routedTo(*host)) return host;
    }
  }
  for (const auto& r : routed) {
    const base::IPAddr net = r.addr.unmap();
    if (!familyOf(own, net.is4)) continue;
    std::optional<base::IPAddr> host;
    if (r.bits == 0) {
      host = net.is4 ? base::parseIPAddr("192.0.2.1") : base::parseIPAddr("2001:db8::1");
    } else {
      host = hostOf(r, r.bits == net.bitLen() ? 0 : 1);
    }
    if (host && !isOwn(own, *host)) return host;
  }
  return std::nullopt;
}

}  // namespace vpnrules
