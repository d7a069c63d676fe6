// What every process runs when it loads and unloads the library.
#pragma once

#include <cstdint>

#include "shared/node_state.h"

namespace veltram {

// Every platform's load of a process: a fresh process record (`instance`
// is the image's handle where the system has one), the station over the
// computer's shared record and the platform, already filled, then the
// start-up.
// `inTurn`: the platform loads one process at a time (Linux, under its load
// lock), so no first load can be running while this one loads.
void LoadStation(Station* st, SharedNodeState* shared, ProcessState* process, Platform* os,
                 uintptr_t instance, bool inTurn = false);
// Start-up of a process: counts it, runs the first-load initialisation in
// the FirstProcess, sets up the queue region and starts the network stack.
void LibraryStartup(Station* st);
// Shut-down of a process; the service is not stopped.
void LibraryShutdown(Station* st);
// The number of processes that have the library loaded.
uint16_t GetUserNumber(Station* st);

}  // namespace veltram
