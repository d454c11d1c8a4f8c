#pragma once

#include <memory>

#include "monitor/events/source.h"

namespace monitor::events {

// Link and address changes from the kernel (rtnetlink).
std::unique_ptr<Source> NewNetlinkSource();

// NetworkManager's active connections changing state, from the system
// bus. Start fails when there is no system bus or NetworkManager does not
// own its name on it.
std::unique_ptr<Source> NewNetworkManagerSource();

}  // namespace monitor::events
