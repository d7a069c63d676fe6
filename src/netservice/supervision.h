// What the service thread's event loop delivers to the core: socket events
// and the one-second supervision tick; and GetNetStatus.
#pragma once

#include <cstdint>

#include "shared/node_state.h"

namespace veltram {

constexpr uint32_t kTickMilliseconds = 1000;

// A socket message (kMsgNetAB or kMsgNetCD) for `socket` with `event`
// (kFdRead or kFdClose in the low half, an error code in the high half).
void OnSocketMessage(Station* st, uint32_t message, SocketHandle socket, int32_t event);
void OnSupervisionTick(Station* st);
// Copies the 94-byte NetStatus of net 0 or 1; 0 for any other net.
uint16_t GetNetStatus(Station* st, uint16_t net, void* status);

}  // namespace veltram
