// The computer's name and adapter addresses from its node number.
#pragma once

#include <cstdint>

#include "shared/node_state.h"

namespace veltram {

// True when the registry's computer name was changed to VMB<node>.
bool AutoSetComputerName(Station* st, uint16_t node);
// Works from the address texts the caller has read into the NetStatusTable
// (IpAddress): only when both are empty does it take the adapters'
// addresses from the registry, or write them there. True when written.
bool AutoSetAdapterAddresses(Station* st, uint16_t node);
// Starts the restart that makes the changes take effect; false, after a
// notice, when the system would not start it.
bool RestartComputer(Station* st);

}  // namespace veltram
