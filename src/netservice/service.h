// Starting and stopping the service, and registering local nodes.
#pragma once

#include <cstdint>

#include "shared/node_state.h"

namespace veltram {

uint16_t CreateBrdThread(Station* st, uint16_t node, uint16_t mode);
uint16_t DeleteBrdThread(Station* st, uint16_t node);
// 1 registered, 0 already registered, -1 table full.
int32_t RegisterLocalNode(Station* st, uint16_t node);

}  // namespace veltram
