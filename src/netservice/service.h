// Starting and stopping the service, and registering local nodes.
#pragma once

#include <cstdint>

#include "shared/node_state.h"
#include "veltram.h"

namespace veltram {

// CreateBrdThread: starts the service when none runs, else registers one
// more node. 0 or a reason (VELTRAM_E_...).
int32_t StartService(Station* st, uint16_t node, uint16_t mode);
// DeleteBrdThread: removes the node; in the starter, stops the service.
int32_t StopService(Station* st, uint16_t node);
// The exports' documented results (1 done, 0 refused), the reason kept.
uint16_t CreateBrdThread(Station* st, uint16_t node, uint16_t mode);
uint16_t DeleteBrdThread(Station* st, uint16_t node);
// 0 registered, VELTRAM_E_NODE_EXISTS, VELTRAM_E_NODES_FULL.
int32_t RegisterLocalNode(Station* st, uint16_t node);

struct ConfigStore;
// IPAddress_BasePort, or 3300 when it is absent or leaves no room for the
// four ports of nets A to D (refused with a notice).
int32_t ConfiguredBasePort(Station* st, ConfigStore* config);

}  // namespace veltram
