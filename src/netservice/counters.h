// The service's counters as one versioned record for callers in any process.
#pragma once

#include <cstdint>

#include "shared/node_state.h"

struct VeltramCounters;

namespace veltram {

// GetNetCounters: fills at most counters->Size bytes; 0, or a reason when
// there is no record or its Size cannot hold its first two fields.
int32_t FillNetCounters(Station* st, VeltramCounters* counters);
// The export's documented result (1 filled, 0 not), the reason kept.
uint16_t GetNetCounters(Station* st, VeltramCounters* counters);

}  // namespace veltram
