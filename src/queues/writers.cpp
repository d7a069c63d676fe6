#include "queues/writers.h"

#include <cstring>

#include "queues/region.h"
#include "shared/bytes.h"
#include "shared/os.h"

namespace veltram {

namespace {

constexpr int32_t kEntryDataLength = 4;         // DataLength within an entry's PacketInfo
constexpr int32_t kAlarmRecordBytes = VELTRAM_ALARM_RECORD_SIZE;
static_assert(kAlarmOffText + kAlarmTextKept == kAlarmRecordBytes &&
                  kAlarmOffAddressedText + kAlarmAddressedKept == kAlarmRecordBytes &&
                  kAlarmOffBody + kAlarmStampSize == kAlarmOffText,
              "the alarm record's fields fill its 68 bytes");

// The entry is complete: readers in every process may now see it.
void AdvanceTail(Station* st, uint16_t queue, const QueueSlot& s) {
    PublishQueueEntry(st, queue, s);
    st->Shared->Counters.Entries[queue]++;
}

// PacketInfo and payload, copied as they came. Out of line: inlined into
// its callers, GCC copies the entry with `rep movsq`, which takes half
// again as long per packet as the library's memcpy.
__attribute__((noinline)) int32_t WritePlainEntry(Station* st, uint16_t queue, const PacketView& p) {
    uint32_t length = kPacketInfoSize + p.DataLength;
    if (length > kEntrySize[queue]) return kFiledNowhere;
    QueueSlot s;
    if (!BeginQueueEntry(st, queue, &s)) return kFiledNowhere;
    std::memcpy(s.Entry, p.Info, length);
    AdvanceTail(st, queue, s);
    return queue;
}

// True when the record was filed.
bool WriteAlarmRecord(Station* st, const uint8_t record[kAlarmRecordBytes]) {
    QueueSlot s;
    if (!BeginQueueEntry(st, kQueueAlarm, &s)) return false;
    std::memcpy(s.Entry, record, kAlarmRecordBytes);
    AdvanceTail(st, kQueueAlarm, s);
    return true;
}

// One entry of the records from wire byte `skip` of the payload on (0, or
// the bytes the first entry took). Net type 0 files every packet as it came,
// and so does net type 1 an RTDB type without records rather than lose it.
// `filed` tells whether the entry was written.
uint16_t WriteRtdbRecords(Station* st, const PacketView& p, uint16_t skip, bool* filed) {
    *filed = false;
    if (p.NetType == 0 || p.RtdbAsItCame) {
        *filed = WritePlainEntry(st, kQueueRtdb, p) == kQueueRtdb;
        return 0;
    }
    Compaction kind = p.Records;
    if (kind != Compaction::RtdbWide && kind != Compaction::RtdbNarrow) return 0;

    CompactionSizes size = CompactionSize(kind);
    uint16_t perEntry = kind == Compaction::RtdbWide ? kWideRecordsPerEntry : kNarrowRecordsPerEntry;
    if (skip > p.DataLength) return 0;
    uint16_t wireLength = static_cast<uint16_t>(p.DataLength - skip);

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

    QueueSlot s;
    if (!BeginQueueEntry(st, kQueueRtdb, &s)) return 0;
    uint8_t* out = s.Entry;
    std::memcpy(out, p.Info, kPacketInfoSize);
    Store16(out + kEntryDataLength, entryLength);
    const uint8_t* in = p.Info + kPacketInfoSize + skip;
    out += kPacketInfoSize;
    for (uint16_t i = 0; i < count; i++)
        ExpandRecord(kind, in + i * size.Wire, out + i * size.Full);
    // Bytes after the last whole record (callers give whole records) are
    // kept rather than left to what an older entry held there.
    if (rest > 0) std::memcpy(out + count * size.Full, in + count * size.Wire, rest);
    AdvanceTail(st, kQueueRtdb, s);
    *filed = true;
    return result;
}

}  // namespace

uint16_t WriteRtdbEntry(Station* st, const PacketView& p) {
    bool filed;
    return WriteRtdbRecords(st, p, 0, &filed);
}

int32_t WriteRtdbEntries(Station* st, const PacketView& p) {
    bool filed;
    uint16_t r = WriteRtdbRecords(st, p, 0, &filed);
    int32_t queue = filed ? kQueueRtdb : kFiledNowhere;
    if (r == 0) return queue;
    Compaction kind = r == 1 ? Compaction::RtdbWide : Compaction::RtdbNarrow;
    uint16_t perEntry = r == 1 ? kWideRecordsPerEntry : kNarrowRecordsPerEntry;
    // The records after the first entry's become a second entry.
    uint16_t taken = static_cast<uint16_t>(perEntry * CompactionSize(kind).Wire);
    if (p.DataLength > taken) WriteRtdbRecords(st, p, taken, &filed);
    return queue;
}

int32_t WriteAlarmRecords(Station* st, const PacketView& p) {
    uint16_t source = p.SourceNode;
    uint16_t dest = p.DestNode;
    uint16_t type = p.PacketType;
    int32_t dataLength = p.DataLength;
    uint16_t netType = p.NetType;
    const uint8_t* payload = p.Info + kPacketInfoSize;
    uint8_t record[kAlarmRecordBytes];
    bool filed = false;
    auto start = [&]() {
        std::memset(record, 0, sizeof record);
        Store16(record + kAlarmOffSource, source);
        Store16(record + kAlarmOffType, type);
    };
    auto stamp = [&]() {
        SystemTime now{};
        OsGetLocalTime(st->Os, &now);
        StoreSystemTime(record + kAlarmOffBody, now);
    };

    switch (p.Alarm) {
        case AlarmKind::WideItem:
        case AlarmKind::NarrowItem: {
            Compaction kind = p.Records;
            CompactionSizes size = CompactionSize(kind);
            int32_t itemSize = netType == 0 ? size.Full : size.Wire;
            if (itemSize == 0) break;
            int32_t count = dataLength / itemSize;
            for (int32_t k = 0; k < count; k++) {
                const uint8_t* item = payload + k * itemSize;
                start();
                if (netType == 0)
                    std::memcpy(record + kAlarmOffBody, item, size.Full);
                else
                    ExpandRecord(kind, item, record + kAlarmOffBody);
                filed |= WriteAlarmRecord(st, record);
            }
            break;
        }
        case AlarmKind::Text: {
            int32_t kept = dataLength < kAlarmTextKept ? dataLength : kAlarmTextKept;
            start();
            stamp();
            std::memcpy(record + kAlarmOffText, payload, kept);
            filed |= WriteAlarmRecord(st, record);
            break;
        }
        case AlarmKind::Addressed: {
            int32_t kept = dataLength < kAlarmAddressedKept ? dataLength : kAlarmAddressedKept;
            start();
            stamp();
            Store16(record + kAlarmOffDest, dest);
            std::memcpy(record + kAlarmOffAddressedText, payload, kept);
            filed |= WriteAlarmRecord(st, record);
            break;
        }
        case AlarmKind::None: break;
    }
    return filed ? kQueueAlarm : kFiledNowhere;
}

int32_t WritePtpEntry(Station* st, const PacketView& p) { return WritePlainEntry(st, kQueuePtp, p); }

int32_t WriteMsgEntry(Station* st, const PacketView& p) { return WritePlainEntry(st, kQueueMsg, p); }

}  // namespace veltram
