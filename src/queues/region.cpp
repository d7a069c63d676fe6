#include "queues/region.h"

#include <cstring>

#include "shared/config_store.h"
#include "shared/notice.h"
#include "shared/text.h"

namespace veltram {

namespace {

constexpr char kRegionName[] = "brdcastmem";

struct QueueSizes {
    uint16_t Rtdb, Alarm, Ptp;
};

// A configured size counts by its low 16 bits, then is kept within limits.
uint16_t LimitSize(int32_t configured, uint16_t lowest, uint16_t highest) {
    uint16_t v = static_cast<uint16_t>(configured);
    return v < lowest ? lowest : v > highest ? highest : v;
}

uint16_t ReadSize(ConfigStore& config, const char* key, uint16_t fallback, uint16_t lowest,
                  uint16_t highest) {
    int32_t v;
    return config.GetInt(key, &v) ? LimitSize(v, lowest, highest) : fallback;
}

bool ReadIsVmbNode(ConfigStore& config) {
    char type[100] = "";
    config.GetText("Node_Type", type, sizeof type);
    UpperCaseInPlace(type, sizeof type);
    return std::strcmp(type, "VMB") == 0;
}

uint32_t LengthOf(const QueueSizes& q) { return QueueRegionLength(1, q.Rtdb, q.Alarm, q.Ptp); }

void StoreSizes(SharedNodeState* s, const QueueSizes& q) {
    AtomicStore(&s->Queues[kQueueRtdb].Size, q.Rtdb);
    AtomicStore(&s->Queues[kQueueAlarm].Size, q.Alarm);
    AtomicStore(&s->Queues[kQueuePtp].Size, q.Ptp);
    AtomicStore(&s->Queues[kQueueMsg].Size, kMsgQueueSize);
}

}  // namespace

uint32_t QueueRegionLength(uint16_t reservedBlocks, uint16_t rtdb, uint16_t alarm, uint16_t ptp) {
    return kReservedBlockSize * (reservedBlocks + rtdb + ptp) + kEntrySize[kQueueAlarm] * alarm +
           kEntrySize[kQueueMsg] * kMsgQueueSize;
}

const char* QueueRegionName() { return kRegionName; }

int32_t QueueRegionSetup(Station* st) {
    SharedNodeState* s = st->Shared;
    ProcessState* p = st->Process;
    ConfigStore config(st->Os);

    bool vmb = ReadIsVmbNode(config);
    QueueSizes own;
    own.Alarm = vmb ? ReadSize(config, "Node_AlarmFifo", 4096, 128, 8192) : 1;
    own.Rtdb = ReadSize(config, "Node_RtdbFifo", 1024, 32, 2048);
    own.Ptp = ReadSize(config, "Node_PTPFifo", 64, 32, 512);
    s->ReservedBlocks = 1;
    s->IsVmbNode = vmb ? 1 : 0;

    uint32_t length = LengthOf(own);
    RegionMap map;
    int32_t result = st->Os->RegionOpen(st->Os, kRegionName, length, &map);
    p->Region = map;
    for (uint8_t*& base : p->QueueBase) base = nullptr;
    if (result == kRegionCreateFailed) {
        Notice(st, "The share memory error in CreateFileMapping");
        return 0;
    }
    if (result != kRegionOk || !map.View) {
        Notice(st, "The share memory error in MapViewOfFile");
        return 0;
    }

    // An existing region keeps the sizes it was made with, whatever this
    // process's configuration says: Size must never describe more than the
    // region holds.
    QueueSizes inUse = own;
    if (map.Existed) {
        QueueSizes shared{AtomicLoad(&s->Queues[kQueueRtdb].Size),
                          AtomicLoad(&s->Queues[kQueueAlarm].Size),
                          AtomicLoad(&s->Queues[kQueuePtp].Size)};
        if (shared.Rtdb && shared.Alarm && shared.Ptp && LengthOf(shared) <= map.Length)
            inUse = shared;
    } else {
        std::memset(map.View, 0, length < map.Length ? length : map.Length);
    }
    if (LengthOf(inUse) > map.Length) return 1;   // no queue memory in this process
    StoreSizes(s, inUse);

    p->QueueBase[kQueueRtdb] = map.View + kReservedBlockSize * s->ReservedBlocks;
    p->QueueBase[kQueueAlarm] = p->QueueBase[kQueueRtdb] + kEntrySize[kQueueRtdb] * inUse.Rtdb;
    p->QueueBase[kQueuePtp] = p->QueueBase[kQueueAlarm] + kEntrySize[kQueueAlarm] * inUse.Alarm;
    p->QueueBase[kQueueMsg] = p->QueueBase[kQueuePtp] + kEntrySize[kQueuePtp] * inUse.Ptp;
    return 1;
}

void QueueRegionRelease(Station* st) {
    ProcessState* p = st->Process;
    for (uint8_t*& base : p->QueueBase) base = nullptr;
    if (p->Region.Handle || p->Region.View) st->Os->RegionClose(st->Os, &p->Region);
}

uint16_t GetQueueSize(Station* st, uint16_t queue) {
    return queue < kQueueCount ? AtomicLoad(&st->Shared->Queues[queue].Size) : 0;
}

uint16_t GetQueueTail(Station* st, uint16_t queue) {
    SharedNodeState* s = st->Shared;
    ProcessState* p = st->Process;
    // Marked before the box is shown, so a call meanwhile shows no second one.
    if (AtomicLoad(&s->ServerClosed) != 0 && p->ServerClosedShown == 0) {
        p->ServerClosedShown = 1;
        Notice(st, "Network server was have Closed.\n Please restart LURAQ Application.");
    }
    // Acquire: the entries behind this tail are complete when it is seen.
    return queue < kQueueCount ? AtomicLoad(&s->Queues[queue].Tail) : 0;
}

uint16_t GetQueueData(Station* st, uint16_t queue, uint16_t index, PacketInfo* info, void* data) {
    if (queue >= kQueueCount) return 0;
    if (index >= AtomicLoad(&st->Shared->Queues[queue].Size)) return 0;
    const uint8_t* base = st->Process->QueueBase[queue];
    if (!base || !data) return 0;
    const uint8_t* entry = base + static_cast<uint32_t>(index) * kEntrySize[queue];
    if (queue == kQueueAlarm) {
        std::memcpy(data, entry, kEntrySize[kQueueAlarm]);
        return 1;
    }
    if (!info) return 0;
    std::memcpy(info, entry, kPacketInfoSize);
    // Never more than the entry holds, whatever DataLength it carries; the
    // caller's copy of DataLength says what was copied.
    if (info->DataLength > kEntryPayloadMax[queue])
        info->DataLength = static_cast<uint16_t>(kEntryPayloadMax[queue]);
    std::memcpy(data, entry + kPacketInfoSize, info->DataLength);
    return 1;
}

}  // namespace veltram
