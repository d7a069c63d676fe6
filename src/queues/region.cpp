#include "queues/region.h"

#include <cstring>

#include "shared/config_store.h"
#include "shared/notice.h"
#include "shared/os.h"
#include "shared/reason.h"
#include "shared/settings.h"
#include "shared/text.h"

namespace veltram {

namespace {

constexpr char kRegionName[] = "brdcastmem";

struct QueueSizes {
    uint16_t Rtdb, Alarm, Ptp;
};

uint16_t ReadSize(ConfigStore& config, SettingId id, bool vmb) {
    return static_cast<uint16_t>(TakeIntSetting(config, id, vmb).Value);
}

bool ReadIsVmbNode(ConfigStore& config) {
    char type[SettingOf(kSetNodeType).TextSize];
    TakeTextSetting(config, kSetNodeType, type, sizeof type);
    return IsVmbNodeType(type);
}

uint32_t BytesOf(const QueueSizes& q) { return QueueRegionBytes(q.Rtdb, q.Alarm, q.Ptp); }

void StoreSizes(SharedNodeState* s, const QueueSizes& q) {
    AtomicStore(&s->Queues[kQueueRtdb].Size, q.Rtdb);
    AtomicStore(&s->Queues[kQueueAlarm].Size, q.Alarm);
    AtomicStore(&s->Queues[kQueuePtp].Size, q.Ptp);
    AtomicStore(&s->Queues[kQueueMsg].Size, kMsgQueueSize);
}

void ForgetQueues(ProcessState* p) {
    for (int q = 0; q < kQueueCount; q++) {
        p->QueueBase[q] = nullptr;
        p->QueueEntries[q] = 0;
        p->QueueGenerations[q] = nullptr;
    }
    p->QueueWaits = nullptr;
}

}  // namespace

uint32_t QueueRegionLength(uint16_t reservedBlocks, uint16_t rtdb, uint16_t alarm, uint16_t ptp) {
    return kReservedBlockSize * (reservedBlocks + rtdb + ptp) + kEntrySize[kQueueAlarm] * alarm +
           kEntrySize[kQueueMsg] * kMsgQueueSize;
}

uint32_t QueueTrailerLength(uint16_t rtdb, uint16_t alarm, uint16_t ptp) {
    return static_cast<uint32_t>(sizeof(QueueWaitTable)) +
           4u * (static_cast<uint32_t>(rtdb) + alarm + ptp + kMsgQueueSize);
}

uint32_t QueueRegionBytes(uint16_t rtdb, uint16_t alarm, uint16_t ptp) {
    return QueueRegionLength(kReservedBlocks, rtdb, alarm, ptp) +
           QueueTrailerLength(rtdb, alarm, ptp);
}

void QueueRegionLayOut(ProcessState* p, uint8_t* view, uint16_t rtdb, uint16_t alarm,
                       uint16_t ptp) {
    const uint16_t entries[kQueueCount] = {rtdb, alarm, ptp, kMsgQueueSize};
    // The documented length is a multiple of 4, so the tables' words are aligned.
    uint8_t* trailer = view + QueueRegionLength(kReservedBlocks, rtdb, alarm, ptp);
    p->QueueWaits = reinterpret_cast<QueueWaitTable*>(trailer);
    uint32_t* generation = reinterpret_cast<uint32_t*>(trailer + sizeof(QueueWaitTable));
    uint8_t* base = view + kReservedBlockSize * kReservedBlocks;
    for (int q = 0; q < kQueueCount; q++) {
        p->QueueBase[q] = base;
        p->QueueEntries[q] = entries[q];
        p->QueueGenerations[q] = generation;
        base += kEntrySize[q] * entries[q];
        generation += entries[q];
    }
}

const char* QueueRegionName() { return kRegionName; }

int32_t QueueRegionSetup(Station* st) {
    SharedNodeState* s = st->Shared;
    ProcessState* p = st->Process;
    ConfigStore config(st->Os);

    bool vmb = ReadIsVmbNode(config);
    QueueSizes own;
    own.Alarm = vmb ? ReadSize(config, kSetAlarmFifo, vmb) : 1;
    own.Rtdb = ReadSize(config, kSetRtdbFifo, vmb);
    own.Ptp = ReadSize(config, kSetPtpFifo, vmb);
    s->ReservedBlocks = kReservedBlocks;
    s->IsVmbNode = vmb ? 1 : 0;

    uint32_t length = BytesOf(own);
    RegionMap map;
    int32_t result = OsRegionOpen(st->Os, kRegionName, length, &map);
    p->Region = map;
    ForgetQueues(p);
    if (result == kRegionCreateFailed) {
        Notice(st, "The share memory error in CreateFileMapping");
        return VELTRAM_E_NO_QUEUES;
    }
    if (result != kRegionOk || !map.View) {
        Notice(st, "The share memory error in MapViewOfFile");
        return VELTRAM_E_NO_QUEUES;
    }

    // An existing region keeps the sizes it was made with, whatever this
    // process's configuration says: Size must never describe more than the
    // region holds (its tables included).
    QueueSizes inUse = own;
    if (map.Existed) {
        QueueSizes shared{AtomicLoad(&s->Queues[kQueueRtdb].Size),
                          AtomicLoad(&s->Queues[kQueueAlarm].Size),
                          AtomicLoad(&s->Queues[kQueuePtp].Size)};
        if (shared.Rtdb && shared.Alarm && shared.Ptp && BytesOf(shared) <= map.Length)
            inUse = shared;
    } else {
        std::memset(map.View, 0, length < map.Length ? length : map.Length);
    }
    // No queue memory in this process, without a notice.
    if (BytesOf(inUse) > map.Length) return VELTRAM_E_NO_QUEUES;
    StoreSizes(s, inUse);
    // The layout follows from the sizes this process checked against its
    // view, never from a word another process may change later.
    QueueRegionLayOut(p, map.View, inUse.Rtdb, inUse.Alarm, inUse.Ptp);
    return 0;
}

void QueueRegionRelease(Station* st) {
    ProcessState* p = st->Process;
    ForgetQueues(p);
    if (p->Region.Handle || p->Region.View) OsRegionClose(st->Os, &p->Region);
}

int32_t QueueSize(Station* st, uint16_t queue) {
    if (queue >= kQueueCount) return VELTRAM_E_QUEUE;
    // What this process mapped is what its readers index: a Size word that
    // another process changed since cannot send them past it.
    uint16_t mapped = st->Process->QueueEntries[queue];
    return mapped != 0 ? mapped : AtomicLoad(&st->Shared->Queues[queue].Size);
}

uint16_t BoundedTail(Station* st, uint16_t queue) {
    // The entries behind this tail are complete when it is seen; ordered
    // with the waiters' table as the writer orders it (WaitQueueTail).
    uint16_t tail = __atomic_load_n(&st->Shared->Queues[queue].Tail, __ATOMIC_SEQ_CST);
    // A tail at or beyond the mapped entries is no index: the writer files
    // its next entry at 0, and readers take it as 0 until then.
    return tail < st->Process->QueueEntries[queue] ? tail : 0;
}

int32_t QueueTail(Station* st, uint16_t queue) {
    SharedNodeState* s = st->Shared;
    ProcessState* p = st->Process;
    // Marked before the box is shown, so a call meanwhile shows no second one.
    if (AtomicLoad(&s->ServerClosed) != 0 && p->ServerClosedShown == 0) {
        p->ServerClosedShown = 1;
        Notice(st, "Network server was have Closed.\n Please restart LURAQ Application.");
    }
    if (queue >= kQueueCount) return VELTRAM_E_QUEUE;
    return BoundedTail(st, queue);
}

namespace {

// The copy of an entry that the writer may be filling again meanwhile (a
// reader a whole ring behind): the generation word around it tells such a
// copy, which is refused. ThreadSanitizer does not follow the fences that
// order it, so in its build this one copy is not shown to it.
#if defined(__SANITIZE_THREAD__)
__attribute__((no_sanitize_thread, noinline)) void CopyEntryBytes(void* to, const uint8_t* from,
                                                                  uint32_t length) {
    volatile uint8_t* out = static_cast<uint8_t*>(to);
    const volatile uint8_t* in = from;
    for (uint32_t i = 0; i < length; i++) out[i] = in[i];
}
#else
inline void CopyEntryBytes(void* to, const uint8_t* from, uint32_t length) {
    std::memcpy(to, from, length);
}
#endif

}  // namespace

int32_t CopyQueueEntry(Station* st, uint16_t queue, uint16_t index, PacketInfo* info, void* data) {
    if (queue >= kQueueCount) return VELTRAM_E_QUEUE;
    const ProcessState* p = st->Process;
    const uint8_t* base = p->QueueBase[queue];
    if (!base) return VELTRAM_E_NO_QUEUES;
    // Size is a shared word: the index must also lie in what this process mapped.
    if (index >= AtomicLoad(&st->Shared->Queues[queue].Size) || index >= p->QueueEntries[queue])
        return VELTRAM_E_INDEX;
    if (!data || (queue != kQueueAlarm && !info)) return VELTRAM_E_ARGUMENT;
    const uint8_t* entry = base + static_cast<uint32_t>(index) * kEntrySize[queue];
    const uint32_t* generation = p->QueueGenerations[queue] + index;

    // Odd: the writer is filling the entry now.
    uint32_t before = __atomic_load_n(generation, __ATOMIC_ACQUIRE);
    if (before & 1u) return VELTRAM_E_CHANGED;
    if (queue == kQueueAlarm) {
        CopyEntryBytes(data, entry, kEntrySize[kQueueAlarm]);
    } else {
        CopyEntryBytes(info, entry, kPacketInfoSize);
        // Never more than the entry holds, whatever DataLength it carries; the
        // caller's copy of DataLength says what was copied.
        if (info->DataLength > kEntryPayloadMax[queue])
            info->DataLength = static_cast<uint16_t>(kEntryPayloadMax[queue]);
        CopyEntryBytes(data, entry + kPacketInfoSize, info->DataLength);
    }
    // A changed generation: the writer came round the ring during the copy,
    // which may hold parts of two packets.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return __atomic_load_n(generation, __ATOMIC_RELAXED) == before ? 0 : VELTRAM_E_CHANGED;
}

uint16_t GetQueueSize(Station* st, uint16_t queue) { return ValueResult(QueueSize(st, queue)); }

uint16_t GetQueueTail(Station* st, uint16_t queue) { return ValueResult(QueueTail(st, queue)); }

uint16_t GetQueueData(Station* st, uint16_t queue, uint16_t index, PacketInfo* info, void* data) {
    return DoneResult(CopyQueueEntry(st, queue, index, info, data));
}

}  // namespace veltram
