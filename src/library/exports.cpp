// The exports, for both targets: each converts the calling convention
// (stdcall on Win32, the C ABI on Linux) and calls the
// core with this process's station.
#include "veltram.h"

#include "library/library.h"
#include "library/this_station.h"
#include "netservice/counters.h"
#include "netservice/service.h"
#include "netservice/supervision.h"
#include "protocol/send.h"
#include "protocol/services.h"
#include "queues/region.h"
#include "queues/wait.h"

using veltram::Station;
using veltram::ThisStation;

extern "C" {

VELTRAM_EXPORT uint16_t VELTRAM_CALL CreateBrdThread(uint16_t node, uint16_t mode) {
    Station* st = ThisStation();
    return st ? veltram::CreateBrdThread(st, node, mode) : 0;
}

VELTRAM_EXPORT uint16_t VELTRAM_CALL DeleteBrdThread(uint16_t node) {
    Station* st = ThisStation();
    return st ? veltram::DeleteBrdThread(st, node) : 0;
}

VELTRAM_EXPORT uint16_t VELTRAM_CALL SendDataPacket(PacketInfo* info, const void* data) {
    Station* st = ThisStation();
    return st && info ? veltram::SendDataPacket(st, info, data) : 0;
}

VELTRAM_EXPORT uint16_t VELTRAM_CALL GetQueueSize(uint16_t queue) {
    Station* st = ThisStation();
    return st ? veltram::GetQueueSize(st, queue) : 0;
}

VELTRAM_EXPORT uint16_t VELTRAM_CALL GetQueueTail(uint16_t queue) {
    Station* st = ThisStation();
    return st ? veltram::GetQueueTail(st, queue) : 0;
}

VELTRAM_EXPORT uint16_t VELTRAM_CALL GetQueueData(uint16_t queue, uint16_t index, PacketInfo* info,
                                                  void* data) {
    Station* st = ThisStation();
    return st ? veltram::GetQueueData(st, queue, index, info, data) : 0;
}

VELTRAM_EXPORT uint16_t VELTRAM_CALL GetNetStatus(uint16_t net, NetStatus* status) {
    Station* st = ThisStation();
    return st && status ? veltram::GetNetStatus(st, net, status) : 0;
}

VELTRAM_EXPORT uint16_t VELTRAM_CALL GetNetType(uint16_t which) {
    Station* st = ThisStation();
    return st ? veltram::GetNetType(st, which) : 0;
}

VELTRAM_EXPORT uint16_t VELTRAM_CALL SetNetType(uint16_t value, uint16_t station) {
    Station* st = ThisStation();
    return st ? veltram::SetNetType(st, value, station) : 1;
}

VELTRAM_EXPORT uint16_t VELTRAM_CALL GetUserNumber(void) {
    Station* st = ThisStation();
    return st ? veltram::GetUserNumber(st) : 0;
}

// A reader that waits for a queue's tail to move.
VELTRAM_EXPORT uint16_t VELTRAM_CALL WaitQueueTail(uint16_t queue, uint16_t tail,
                                                   uint32_t milliseconds) {
    Station* st = ThisStation();
    return st ? veltram::WaitQueueTail(st, queue, tail, milliseconds) : 0;
}

// The service's counters in one versioned record.
VELTRAM_EXPORT uint16_t VELTRAM_CALL GetNetCounters(VeltramCounters* counters) {
    Station* st = ThisStation();
    return st ? veltram::GetNetCounters(st, counters) : 0;
}

}  // extern "C"
