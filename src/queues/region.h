// The queue region "brdcastmem": four ring queues in one named region that
// every process maps, and the readers that any process calls.
#pragma once

#include <cstdint>

#include "shared/node_state.h"
#include "veltram.h"

namespace veltram {

constexpr uint16_t kQueueRtdb = 0;
constexpr uint16_t kQueueAlarm = 1;
constexpr uint16_t kQueuePtp = 2;
constexpr uint16_t kQueueMsg = 3;

constexpr uint32_t kReservedBlockSize = 512;
constexpr uint32_t kEntrySize[kQueueCount] = {512, 68, 512, 128};
constexpr uint32_t kPacketInfoSize = 12;
// Payload bytes an entry can hold after its PacketInfo.
constexpr uint32_t kEntryPayloadMax[kQueueCount] = {500, 68, 500, 116};
constexpr uint16_t kMsgQueueSize = 512;

// Bytes of a region with the given sizes (reserved blocks and queues 0..2).
uint32_t QueueRegionLength(uint16_t reservedBlocks, uint16_t rtdb, uint16_t alarm, uint16_t ptp);

// Region set-up of a loading process: sizes from the configuration, then
// create or open the region. 1 on success, 0 after a notice.
int32_t QueueRegionSetup(Station* st);
// Unmaps this process's view and closes its handle.
void QueueRegionRelease(Station* st);
// The region's name, for a platform that must remove a region that its
// last user left behind (Windows removes it with the last handle).
const char* QueueRegionName();

uint16_t GetQueueSize(Station* st, uint16_t queue);
uint16_t GetQueueTail(Station* st, uint16_t queue);
uint16_t GetQueueData(Station* st, uint16_t queue, uint16_t index, PacketInfo* info, void* data);

}  // namespace veltram
