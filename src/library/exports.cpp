// The exports, for both targets: each converts the calling convention
// (stdcall on Win32, the C ABI on Linux) and calls the
// core with this process's station.
#include "veltram.h"

#include <type_traits>

#include "library/library.h"
#include "library/this_station.h"
#include "netservice/counters.h"
#include "netservice/service.h"
#include "netservice/supervision.h"
#include "protocol/send.h"
#include "protocol/services.h"
#include "queues/region.h"
#include "queues/wait.h"
#include "shared/reason.h"

using veltram::Station;

namespace {

// The process's station; a call before the library is set up fails with
// its reason kept.
Station* Loaded() {
    Station* st = veltram::ThisStation();
    if (!st) veltram::RecordReason(VELTRAM_E_NOT_LOADED);
    return st;
}

// The 32-bit stack words of a function's arguments on Win32, as stdcall
// removes them (a pointer is one): the export list's count for each export
// is checked against it.
template <typename A>
constexpr int Words() {
    return std::is_pointer<A>::value ? 1 : static_cast<int>((sizeof(A) + 3) / 4);
}
template <typename R, typename... A>
constexpr int ArgumentWords(R(VELTRAM_CALL*)(A...)) {
    return (0 + ... + Words<A>());
}
#define VELTRAM_CHECK_EXPORT(name, words)                 \
    static_assert(ArgumentWords(&::name) == (words),      \
                  #name ": the export list's argument words");
VELTRAM_EXPORT_LIST(VELTRAM_CHECK_EXPORT)
#undef VELTRAM_CHECK_EXPORT

}  // namespace

extern "C" {

VELTRAM_EXPORT uint16_t VELTRAM_CALL CreateBrdThread(uint16_t node, uint16_t mode) {
    Station* st = Loaded();
    return st ? veltram::CreateBrdThread(st, node, mode) : 0;
}

VELTRAM_EXPORT uint16_t VELTRAM_CALL DeleteBrdThread(uint16_t node) {
    Station* st = Loaded();
    return st ? veltram::DeleteBrdThread(st, node) : 0;
}

VELTRAM_EXPORT uint16_t VELTRAM_CALL SendDataPacket(PacketInfo* info, const void* data) {
    Station* st = Loaded();
    return st ? veltram::SendDataPacket(st, info, data) : 0;
}

VELTRAM_EXPORT uint16_t VELTRAM_CALL GetQueueSize(uint16_t queue) {
    Station* st = Loaded();
    return st ? veltram::GetQueueSize(st, queue) : 0;
}

VELTRAM_EXPORT uint16_t VELTRAM_CALL GetQueueTail(uint16_t queue) {
    Station* st = Loaded();
    return st ? veltram::GetQueueTail(st, queue) : 0;
}

VELTRAM_EXPORT uint16_t VELTRAM_CALL GetQueueData(uint16_t queue, uint16_t index, PacketInfo* info,
                                                  void* data) {
    Station* st = Loaded();
    return st ? veltram::GetQueueData(st, queue, index, info, data) : 0;
}

VELTRAM_EXPORT uint16_t VELTRAM_CALL GetNetStatus(uint16_t net, NetStatus* status) {
    Station* st = Loaded();
    return st ? veltram::GetNetStatus(st, net, status) : 0;
}

VELTRAM_EXPORT uint16_t VELTRAM_CALL GetNetType(uint16_t which) {
    Station* st = Loaded();
    return st ? veltram::GetNetType(st, which) : 0;
}

VELTRAM_EXPORT uint16_t VELTRAM_CALL SetNetType(uint16_t value, uint16_t station) {
    Station* st = Loaded();
    return st ? veltram::SetNetType(st, value, station) : 1;
}

VELTRAM_EXPORT uint16_t VELTRAM_CALL GetUserNumber(void) {
    Station* st = Loaded();
    return st ? veltram::GetUserNumber(st) : 0;
}

// A reader that waits for a queue's tail to move.
VELTRAM_EXPORT uint16_t VELTRAM_CALL WaitQueueTail(uint16_t queue, uint16_t tail,
                                                   uint32_t milliseconds) {
    Station* st = Loaded();
    return st ? veltram::WaitQueueTail(st, queue, tail, milliseconds) : 0;
}

// The service's counters in one versioned record.
VELTRAM_EXPORT uint16_t VELTRAM_CALL GetNetCounters(VeltramCounters* counters) {
    Station* st = Loaded();
    return st ? veltram::GetNetCounters(st, counters) : 0;
}

// Why the calling thread's last call failed; needs no station.
VELTRAM_EXPORT int32_t VELTRAM_CALL GetLastReason(char* text, unsigned short size) {
    return veltram::ReadLastReason(text, size);
}

}  // extern "C"
