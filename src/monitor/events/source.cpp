#include "monitor/events/source.h"

namespace monitor::events {

const base::Error ErrSomeNoticesLost("some network change notices are lost");

}  // namespace monitor::events
