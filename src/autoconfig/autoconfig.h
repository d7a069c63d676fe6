// The computer's name and adapter addresses from its node number.
#pragma once

#include <cstdint>

#include "shared/node_state.h"

namespace veltram {

// 1 when the registry's computer name was changed to VMB<node>.
int32_t AutoSetComputerName(Station* st, uint16_t node);
// Works from the address texts the caller has read into the NetStatusTable
// (IpAddress): only when both are empty does it take the adapters'
// addresses from the registry, or write them there. 1 when written.
int32_t AutoSetAdapterAddresses(Station* st, uint16_t node);
// Starts the restart that makes the changes take effect.
int32_t RestartComputer(Station* st);

}  // namespace veltram
