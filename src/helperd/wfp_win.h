#pragma once

// Windows only: the lock's rules as Windows Filtering Platform filters.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "helperd/firewall.h"

namespace helperd::wfp {

// The layers the lock filters at: outbound connections and inbound
// accepts (ALE: a connection permitted at the connect layer gets its
// replies through its flow, without the accept layer), and forwarded
// packets (guests routed through this machine), for each family.
enum class Layer { ConnectV4, ConnectV6, AcceptV4, AcceptV6, ForwardV4, ForwardV6 };

// One filter in our sublayer, independent of the fwpuclnt structures so
// that a test can compare filter sets. Conditions left empty do not take
// part; all given conditions must match.
struct Rule {
  Layer layer = Layer::ConnectV4;
  bool permit = false;
  // Within our sublayer the matching filter of highest weight decides.
  std::uint8_t weight = 0;
  bool loopback = false;                     // FWP_CONDITION_FLAG_IS_LOOPBACK
  std::optional<base::IPPrefix> remote;      // remote address prefix
  std::uint8_t protocol = 0;                 // IP protocol; 0: any
  std::uint16_t remotePort = 0;              // 0: any
  std::uint16_t localPort = 0;               // 0: any
  std::uint16_t icmpTypeFirst = 0;           // with icmpTypeLast: an ICMP type range
  std::uint16_t icmpTypeLast = 0;            // 0: no ICMP type condition
  std::optional<std::uint64_t> ifLuid;       // local interface LUID; forward layers: the outgoing interface
  std::optional<std::uint64_t> arrivalLuid;  // forward layers: the interface a packet came in on
  // Forward layers: source and destination address, each any of the
  // prefixes listed (empty: any).
  std::vector<base::IPPrefix> sources;
  std::vector<base::IPPrefix> destinations;

  bool operator==(const Rule&) const = default;
  // One line for logs and test failures.
  std::string str() const;
};

// Weights: the first rule family that matches wins, as in the nftables
// chain, so families emitted earlier get higher weights; everything else
// falls through to the blocks at weight 0.
inline constexpr std::uint8_t WeightBlock = 0;

// The filters that put `plan` in force with these tunnel adapters (LUIDs):
// the permits of EmitRules at the layers of their family, then one block
// per layer.
std::vector<Rule> RulesFor(const LockPlan& plan, const std::vector<TunnelDevice>& tunnels = {});

// Where our objects live. A lock that is not strict lives in the dynamic
// session (Windows drops it when the service ends, however it ends); a
// strict one is persistent (it survives a crash and a reboot). Each has a
// provider, a sublayer and filter keys of its own, so a strict lock never
// sits in objects that vanish with the session, and a change of strictness
// puts the new set in force before the old one goes. `Earlier` is the one
// set versions before this one used for both; it is only ever removed.
enum class Store { Dynamic, Persistent, Earlier };

// A filter's key: its store, one of two banks that alternate, so that a
// change adds every new filter before it deletes the old ones (in one
// transaction), and its number in apply order.
struct FilterKey {
  Store store = Store::Dynamic;
  int bank = 0;
  std::uint32_t index = 0;
  bool operator==(const FilterKey&) const = default;
};

// The few fwpuclnt calls the lock makes.
class Api {
 public:
  virtual ~Api() = default;
  // Starts a transaction on the session of `store`: the dynamic one, or
  // the persistent one (for Persistent and Earlier).
  virtual base::Result<void> begin(Store store) = 0;
  virtual base::Result<void> commit() = 0;
  virtual void abort() = 0;
  // Adds the provider and sublayer of `store`; present already is no error.
  virtual base::Result<void> addProvider(Store store) = 0;
  virtual base::Result<void> addSubLayer(Store store) = 0;
  // Persistent exactly when the key's store is.
  virtual base::Result<void> addFilter(const Rule& rule, const FilterKey& key) = 0;
  // false when there is no filter with that key.
  virtual base::Result<bool> deleteFilter(const FilterKey& key) = 0;
  virtual base::Result<bool> hasFilter(const FilterKey& key) = 0;
  // Absent already is no error.
  virtual base::Result<void> deleteSubLayer(Store store) = 0;
  virtual base::Result<void> deleteProvider(Store store) = 0;
  // The adapter whose alias is `name` (or whose interface index it names,
  // see InterfaceIndexName), when it is a virtual adapter (not a network
  // card): a tunnel by what it is.
  virtual std::optional<TunnelDevice> tunnelAdapter(std::string_view name) = 0;
};

// An adapter named by its interface index ("if12"), for an adapter whose
// alias cannot be an interface name of the lock's (it has a blank, or is
// too long); tunnelAdapter takes either form.
std::string InterfaceIndexName(std::uint32_t index);
std::optional<std::uint32_t> ParseInterfaceIndexName(std::string_view name);

// The real calls into fwpuclnt.dll. Fails when the engine cannot be opened.
base::Result<std::shared_ptr<Api>> OpenApi();

// The lock's Firewall over any Api.
std::shared_ptr<Firewall> NewFirewall(std::shared_ptr<Api> api);

}  // namespace helperd::wfp
