/*
 * Judges a tunnel by feeding its device's packet counters into a data path kept per device from
 * one check to the next. The counters are read before the mutex is taken; the map, the observation
 * and any probe are handled under it.
 */
#include "monitor/tunnel_watch.h"

#include "monitor/system_view.h"
#include "vpnrules/datapath.h"

namespace monitor {

struct TunnelWatch::Entry {
  vpnrules::DataPath path;
  base::Duration sentWindow{0};
  std::uint64_t probes = 0;  // sent by this watch, taken out of the device's own count
};

TunnelWatch::Look TunnelWatch::check(const SystemView& view, const std::string& device, base::Duration sentWindow,
                                     base::SteadyTime now) {
  if (!view.tunnelCounters) return {};
  const auto counters = view.tunnelCounters(device);
  std::lock_guard lock(mu_);
  if (!counters || !*counters) {
    devices_.erase(device);
    return {};
  }
  auto& entry = devices_[device];
  // The window is fixed when the path is built, so a changed one starts a new entry and drops the
  // history and probe count.
  if (!entry || entry->sentWindow != sentWindow) {
    vpnrules::DataPathOptions o;
    o.condemnOnlyAfterAnAnswer = true;
    o.sentUnansweredWithin = sentWindow;
    entry = std::make_shared<Entry>(Entry{vpnrules::DataPath(o), sentWindow, 0});
  }
  // Leaves only traffic the system sent: 10 packets with 3 probes give 7. A counter below the
  // probe count gives 0 instead of wrapping.
  const std::uint64_t sent = (*counters)->sent >= entry->probes ? (*counters)->sent - entry->probes : 0;
  const auto step = entry->path.observe(now, (*counters)->received,
                                        sentWindow.count() > 0 ? std::optional<std::uint64_t>(sent) : std::nullopt);
  if (step.probe && view.probeTunnel && view.probeTunnel(device)) ++entry->probes;
  return {step.alive, step.silentFor};
}

}  // namespace monitor
