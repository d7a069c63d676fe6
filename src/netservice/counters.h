// The service's counters as one versioned record for callers in any process.
#pragma once

#include <cstdint>

#include "shared/node_state.h"

struct VeltramCounters;

namespace veltram {

// Fills at most counters->Size bytes; 0 when Size cannot hold its first two
// fields.
uint16_t GetNetCounters(Station* st, VeltramCounters* counters);

}  // namespace veltram
