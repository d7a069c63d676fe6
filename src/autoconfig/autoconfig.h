// The computer's name and adapter addresses from its node number.
#pragma once

#include <cstdint>

#include "shared/node_state.h"

namespace veltram {

int32_t AutoSetComputerName(Station* st, uint16_t node);
int32_t AutoSetAdapterAddresses(Station* st, uint16_t node);
int32_t RestartComputer(Station* st);

}  // namespace veltram
