// The exports' documented results over the core's reasons, for this
// process's station: each keeps the reason of its call for GetLastReason
// (0 when it did what was asked). The export file only finds the station.
#pragma once

#include <cstdint>

#include "shared/node_state.h"
#include "veltram.h"

namespace veltram {

uint16_t CreateBrdThread(Station* st, uint16_t node, uint16_t mode);
uint16_t DeleteBrdThread(Station* st, uint16_t node);
uint16_t SendDataPacket(Station* st, PacketInfo* info, const void* data);
uint16_t GetQueueSize(Station* st, uint16_t queue);
uint16_t GetQueueTail(Station* st, uint16_t queue);
uint16_t GetQueueData(Station* st, uint16_t queue, uint16_t index, PacketInfo* info, void* data);
uint16_t GetNetStatus(Station* st, uint16_t net, void* status);
uint16_t GetNetType(Station* st, uint16_t which);
// The local change gives 0 when done, 1 when refused; a request to another
// station gives 1 (its reason tells whether it was sent).
uint16_t SetNetType(Station* st, uint16_t value, uint16_t station);
uint16_t GetUserNumber(Station* st);
uint16_t WaitQueueTail(Station* st, uint16_t queue, uint16_t tail, uint32_t milliseconds);
uint16_t GetNetCounters(Station* st, VeltramCounters* counters);

}  // namespace veltram
