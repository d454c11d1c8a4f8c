#include "monitor/discovery.h"

#include <algorithm>
#include <unordered_set>

#include "base/text.h"
#include "monitor/tunnel_status.h"
#include "vpnconn/profile_name.h"

namespace monitor {

std::string ProfileEntry::Display() const {
  return vpnconn::ProfileDisplay(Kind == KindRAS ? std::string_view() : std::string_view(Kind), Name);
}

std::ostream& operator<<(std::ostream& os, const ProfileEntry& e) {
  return os << "{" << e.Name << ", " << e.Kind << ", " << e.Type << "}";
}

std::vector<ProfileEntry> collectProfiles(const base::Context& ctx, const SystemView& view) {
  std::vector<ProfileEntry> out;
  if (view.rasProfiles) {
    for (auto& p : view.rasProfiles(ctx)) out.push_back({std::move(p.Name), std::string(KindRAS), std::move(p.Type)});
  }
  if (view.services) {
    // A service manager that cannot list only means no WireGuard entries.
    if (auto tunnels = view.services->List(ctx, view.wireGuardServicePrefix)) {
      for (auto& name : *tunnels) {
        out.push_back({std::move(name), std::string(KindWireGuard), std::string(vpnconn::TypeWireGuard)});
      }
    }
  }
  for (auto& name : listOpenVPNProfiles(view.openVPNDirs)) {
    out.push_back({std::move(name), std::string(KindOpenVPN), std::string(vpnconn::TypeOpenVPN)});
  }
  return out;
}

std::vector<ProfileEntry> dedupeAndSortProfiles(std::vector<ProfileEntry> entries) {
  std::vector<std::pair<std::string, ProfileEntry>> keyed;
  std::unordered_set<std::string> seen;
  for (auto& e : entries) {
    if (e.Name.empty()) continue;
    std::string key = base::foldCase(e.Display());
    if (!seen.insert(key).second) continue;
    keyed.emplace_back(std::move(key), std::move(e));
  }
  // std::string compares bytes as unsigned char: a byte-wise order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ProfileEntry> out;
  out.reserve(keyed.size());
  for (auto& [key, e] : keyed) out.push_back(std::move(e));
  return out;
}

std::vector<ProfileEntry> listProfileEntries(const base::Context& ctx, const SystemView& view) {
  return dedupeAndSortProfiles(collectProfiles(ctx, view));
}

std::vector<ProfileEntry> ListProfileEntries() {
  return listProfileEntries(base::Context::background(), NewPlatformSystemView());
}

std::vector<std::string> ListProfiles() {
  std::vector<std::string> out;
  for (const auto& e : ListProfileEntries()) out.push_back(e.Display());
  return out;
}

}  // namespace monitor
