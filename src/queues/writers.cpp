#include "queues/writers.h"

#include <cstring>

#include "protocol/packet_format.h"
#include "queues/region.h"

namespace veltram {

namespace {

constexpr int32_t kInfoOffset = 4;              // PacketInfo begins at header offset 4
constexpr int32_t kEntryDataLength = 4;         // DataLength within an entry's PacketInfo
constexpr int32_t kAlarmRecordBytes = 68;
constexpr int32_t kAlarmTextKept = 48;          // StationRepeated text bytes kept
constexpr int32_t kAlarmAddressedKept = 46;     // 8209 / 8465 payload bytes kept

// The entry at a queue's Tail (region.h). None when this process has no
// queue memory or the queue has no entries.
using Slot = QueueSlot;

bool TakeSlot(Station* st, uint16_t queue, Slot* s) { return BeginQueueEntry(st, queue, s); }

// The entry is complete: readers in every process may now see it.
void AdvanceTail(Station* st, uint16_t queue, const Slot& s) {
    PublishQueueEntry(st, queue, s);
    st->Shared->Counters.Entries[queue]++;
}

// PacketInfo and payload, copied as they came. Out of line: inlined into
// its callers, GCC copies the entry with `rep movsq`, which takes half
// again as long per packet as the library's memcpy.
__attribute__((noinline)) void WritePlainEntry(Station* st, uint16_t queue, const uint8_t* packet,
                                               int32_t length) {
    if (length < kInfoOffset || length - kInfoOffset > static_cast<int32_t>(kEntrySize[queue]))
        return;
    Slot s;
    if (!TakeSlot(st, queue, &s)) return;
    if (length > kInfoOffset) std::memcpy(s.Entry, packet + kInfoOffset, length - kInfoOffset);
    AdvanceTail(st, queue, s);
}

void WriteAlarmRecord(Station* st, const uint8_t record[kAlarmRecordBytes]) {
    Slot s;
    if (!TakeSlot(st, kQueueAlarm, &s)) return;
    std::memcpy(s.Entry, record, kAlarmRecordBytes);
    AdvanceTail(st, kQueueAlarm, s);
}

}  // namespace

uint16_t WriteRtdbEntryAs(Station* st, const uint8_t* packet, int32_t length, uint16_t netType) {
    if (length < kInfoOffset || length > kInfoOffset + static_cast<int32_t>(kEntrySize[kQueueRtdb]))
        return 0;
    uint16_t type = length >= kHeaderSize ? Load16(packet + kOffPacketType) : 0;
    // Net type 0 files every packet as it came. Type 3 carries no records,
    // so net type 1 files it as it came too rather than lose it.
    if (netType == 0 || type == kTypeRtdbPlain) {
        WritePlainEntry(st, kQueueRtdb, packet, length);
        return 0;
    }
    if (length < kHeaderSize) return 0;
    Compaction kind = PacketTypeProps(type).Compact;
    if (kind != Compaction::RtdbWide && kind != Compaction::RtdbNarrow) return 0;

    CompactionSizes size = CompactionSize(kind);
    uint16_t perEntry = kind == Compaction::RtdbWide ? kWideRecordsPerEntry : kNarrowRecordsPerEntry;
    uint16_t wireLength = Load16(packet + kOffDataLength);
    if (wireLength > length - kHeaderSize) wireLength = static_cast<uint16_t>(length - kHeaderSize);

    uint16_t count = static_cast<uint16_t>(wireLength / size.Wire);
    uint16_t rest = static_cast<uint16_t>(wireLength - count * size.Wire);
    uint16_t result = 0;
    if (count > perEntry) {
        count = perEntry;
        rest = 0;
        result = kind == Compaction::RtdbWide ? 1 : 2;
    }
    // DataLength + 2 per record; at most 497 bytes, or the 490 / 492 of a
    // full entry.
    uint16_t entryLength = static_cast<uint16_t>(count * size.Full + rest);

    Slot s;
    if (!TakeSlot(st, kQueueRtdb, &s)) return 0;
    uint8_t* out = s.Entry;
    std::memcpy(out, packet + kInfoOffset, kPacketInfoSize);
    Store16(out + kEntryDataLength, entryLength);
    const uint8_t* in = packet + kHeaderSize;
    out += kPacketInfoSize;
    for (uint16_t i = 0; i < count; i++)
        ExpandRecord(kind, in + i * size.Wire, out + i * size.Full);
    // Bytes after the last whole record (callers give whole records) are
    // kept rather than left to what an older entry held there.
    if (rest > 0) std::memcpy(out + count * size.Full, in + count * size.Wire, rest);
    AdvanceTail(st, kQueueRtdb, s);
    return result;
}

uint16_t WriteRtdbEntry(Station* st, const uint8_t* packet, int32_t length) {
    return WriteRtdbEntryAs(st, packet, length, AtomicLoad(&st->Shared->NetType));
}

void WriteAlarmRecordsAs(Station* st, const uint8_t* packet, int32_t length, uint16_t netType) {
    if (length < kHeaderSize) return;
    uint16_t source = Load16(packet + kOffSourceNode);
    uint16_t dest = Load16(packet + kOffDestNode);
    uint16_t type = Load16(packet + kOffPacketType);
    int32_t dataLength = Load16(packet + kOffDataLength);
    if (dataLength > length - kHeaderSize) dataLength = length - kHeaderSize;
    const uint8_t* payload = packet + kHeaderSize;

    uint8_t record[kAlarmRecordBytes];
    auto start = [&]() {
        std::memset(record, 0, sizeof record);
        Store16(record, source);
        Store16(record + 2, type);
    };
    auto stamp = [&]() {
        SystemTime now{};
        st->Os->GetLocalTime(st->Os, &now);
        StoreSystemTime(record + 4, now);
    };

    const PacketTypeInfo& props = PacketTypeProps(type);
    switch (props.Alarm) {
        case AlarmKind::WideItem:
        case AlarmKind::NarrowItem: {
            Compaction kind = props.Compact;
            CompactionSizes size = CompactionSize(kind);
            int32_t itemSize = netType == 0 ? size.Full : size.Wire;
            int32_t count = dataLength / itemSize;
            for (int32_t k = 0; k < count; k++) {
                const uint8_t* item = payload + k * itemSize;
                start();
                if (netType == 0)
                    std::memcpy(record + 4, item, size.Full);
                else
                    ExpandRecord(kind, item, record + 4);
                WriteAlarmRecord(st, record);
            }
            break;
        }
        case AlarmKind::Text: {
            int32_t kept = dataLength < kAlarmTextKept ? dataLength : kAlarmTextKept;
            start();
            stamp();
            std::memcpy(record + 20, payload, kept);
            WriteAlarmRecord(st, record);
            break;
        }
        case AlarmKind::Addressed: {
            int32_t kept = dataLength < kAlarmAddressedKept ? dataLength : kAlarmAddressedKept;
            start();
            stamp();
            Store16(record + 20, dest);
            std::memcpy(record + 22, payload, kept);
            WriteAlarmRecord(st, record);
            break;
        }
        case AlarmKind::None: break;
    }
}

void WriteAlarmRecords(Station* st, const uint8_t* packet, int32_t length) {
    WriteAlarmRecordsAs(st, packet, length, AtomicLoad(&st->Shared->NetType));
}

void WritePtpEntry(Station* st, const uint8_t* packet, int32_t length) {
    WritePlainEntry(st, kQueuePtp, packet, length);
}

void WriteMsgEntry(Station* st, const uint8_t* packet, int32_t length) {
    WritePlainEntry(st, kQueueMsg, packet, length);
}

}  // namespace veltram
