/*
 * Turns the exported calls into calls on the station's services and their signed results into the
 * 16-bit values callers get. A service answers with 0 or a negative reason, or with a value that
 * is negative when refused; either way the reason is recorded before the call returns.
 * SendDataPacket and SetNetType choose their return values themselves.
 */
#include "library/api.h"

#include "library/library.h"
#include "netservice/counters.h"
#include "netservice/service.h"
#include "netservice/supervision.h"
#include "protocol/send.h"
#include "protocol/services.h"
#include "queues/region.h"
#include "queues/wait.h"
#include "shared/reason.h"

namespace veltram {

namespace {

// 1 done, 0 refused.
uint16_t Done(int32_t reason) {
    // Recorded on success too, so a 0 replaces the reason an earlier call left.
    RecordReason(reason);
    return reason == 0 ? 1 : 0;
}

// The value, or 0 when refused.
uint16_t Value(int32_t result) {
    // A queue tail of 0 and a refusal both return 0, and only the recorded reason tells them
    // apart: a result of -4 records -4, a result of 0 records 0.
    RecordReason(result < 0 ? result : 0);
    return result < 0 ? 0 : static_cast<uint16_t>(result);
}

}  // namespace

uint16_t CreateBrdThread(Station* st, uint16_t node, uint16_t mode) {
    return Done(StartService(st, node, mode));
}

uint16_t DeleteBrdThread(Station* st, uint16_t node) { return Done(StopService(st, node)); }

// A packet handed over is 1 even when it went out on no net; the reason
// says so.
uint16_t SendDataPacket(Station* st, PacketInfo* info, const void* data) {
    SendOutcome outcome{0, 0, 0};
    int32_t refused = SendPacket(st, info, data, &outcome);
    if (refused != 0) return Done(refused);
    // The packet was accepted, so Done is bypassed here: it would turn a nonzero reason into a
    // return of 0.
    RecordReason(NotSentReason(outcome));
    return 1;
}

uint16_t GetQueueSize(Station* st, uint16_t queue) { return Value(QueueSize(st, queue)); }

uint16_t GetQueueTail(Station* st, uint16_t queue) { return Value(QueueTail(st, queue)); }

uint16_t GetQueueData(Station* st, uint16_t queue, uint16_t index, PacketInfo* info, void* data) {
    return Done(CopyQueueEntry(st, queue, index, info, data));
}

uint16_t GetNetStatus(Station* st, uint16_t net, void* status) {
    return Done(CopyNetStatus(st, net, status));
}

uint16_t GetNetType(Station* st, uint16_t which) { return Value(ReadNetType(st, which)); }

uint16_t SetNetType(Station* st, uint16_t value, uint16_t station) {
    int32_t reason = ChangeNetType(st, value, station);
    RecordReason(reason);
    return station == 0 && reason == 0 ? 0 : 1;
}

uint16_t GetUserNumber(Station* st) { return Value(ProcessCount(st)); }

uint16_t WaitQueueTail(Station* st, uint16_t queue, uint16_t tail, uint32_t milliseconds) {
    return Value(WaitForTail(st, queue, tail, milliseconds));
}

uint16_t GetNetCounters(Station* st, VeltramCounters* counters) {
    return Done(FillNetCounters(st, counters));
}

}  // namespace veltram
