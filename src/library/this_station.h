// The station of this process, as each real platform sets it up at load.
#pragma once

#include "shared/node_state.h"

namespace veltram {

// The process's one station, or null while the library is not set up.
Station* ThisStation();

}  // namespace veltram
