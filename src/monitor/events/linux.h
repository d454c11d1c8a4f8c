#pragma once

#include <memory>

#include "monitor/events/source.h"

namespace monitor::events {

// Link and address changes from the kernel (rtnetlink).
std::unique_ptr<Source> NewNetlinkSource();

// NetworkManager's active connections changing state, and NetworkManager
// starting or stopping, from the system bus. Start fails only when there is
// no system bus; a bus that goes away later is reported through `broken`
// and connected to again.
std::unique_ptr<Source> NewNetworkManagerSource();

}  // namespace monitor::events
