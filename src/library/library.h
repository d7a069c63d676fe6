// What every process runs when it loads and unloads the library.
#pragma once

#include <cstdint>

#include "shared/node_state.h"

namespace veltram {

// Start-up of a process: counts it, runs the first-load initialisation in
// the FirstProcess, sets up the queue region and starts the network stack.
void LibraryStartup(Station* st);
// Shut-down of a process; the service is not stopped.
void LibraryShutdown(Station* st);
// The number of processes that have the library loaded.
uint16_t GetUserNumber(Station* st);

}  // namespace veltram
