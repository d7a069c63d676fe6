// The two forms of RTDB records and alarm items: the full form that the
// queues hold and senders hand in, and the net type 1 wire form, two bytes
// shorter each. The receive path tells the writers which form a packet
// carries; the send path compacts with the same maps.
#pragma once

#include <cstdint>

namespace veltram {

// Net type 1 form of the records or items a type carries.
enum class Compaction : uint8_t {
    None,
    RtdbWide,      // RtdbWideRecord 10 -> 8
    RtdbNarrow,    // RtdbNarrowRecord 6 -> 4
    AlarmWide,     // AlarmWideItem 36 -> 34
    AlarmNarrow,   // AlarmNarrowItem 28 -> 26
};

// How the alarm writer turns a packet into AlarmRecords.
enum class AlarmKind : uint8_t {
    None,          // nothing stored
    WideItem,      // one record per AlarmWideItem
    NarrowItem,    // one record per AlarmNarrowItem
    Text,          // local time + up to 48 payload bytes
    Addressed,     // local time + DestNode + up to 46 payload bytes
};

// RTDB records that one queue entry takes; a longer net type 1 packet is
// filed as a second entry from the wire byte after them.
constexpr uint16_t kWideRecordsPerEntry = 49;     // 490 bytes
constexpr uint16_t kNarrowRecordsPerEntry = 82;   // 492 bytes

// The full form of an RTDB record: wide {u32 first, u32 second, u16 third},
// narrow {u32 first, u16 second}, little-endian.
struct RtdbRecord {
    uint32_t First, Second;
    uint16_t Third;   // 0 in a narrow record
};
// Record `i` of full-form records of form `c` (RtdbWide or RtdbNarrow).
RtdbRecord ReadRtdbRecord(Compaction c, const uint8_t* records, uint16_t i);

// The 68-byte alarm record: the source and the type, then by the type's
// AlarmKind the full item (WideItem, NarrowItem: its first 16 bytes are
// where its time stamp belongs), or the local time of filing (a SYSTEMTIME)
// and then the text (Text) or the destination and the text (Addressed).
constexpr int32_t kAlarmOffSource = 0;
constexpr int32_t kAlarmOffType = 2;
constexpr int32_t kAlarmOffBody = 4;           // the item, or the time of filing
constexpr int32_t kAlarmStampSize = 16;
constexpr int32_t kAlarmOffText = 20;          // Text
constexpr int32_t kAlarmTextKept = 48;
constexpr int32_t kAlarmOffDest = 20;          // Addressed
constexpr int32_t kAlarmOffAddressedText = 22;
constexpr int32_t kAlarmAddressedKept = 46;

struct CompactionSizes {
    uint16_t Full, Wire;
};
CompactionSizes CompactionSize(Compaction c);

// Writes the net type 1 form of `length` bytes of full-form records from
// `in` to `out` and returns the wire length: each whole record loses two
// bytes; bytes after the last whole record follow unchanged. `out` may not
// overlap `in`.
uint16_t CompactRecords(Compaction c, const uint8_t* in, uint16_t length, uint8_t* out);

// One record or item from its net type 1 wire form into its full form.
void ExpandRecord(Compaction c, const uint8_t* wire, uint8_t* full);
// One record or item from its full form into its net type 1 wire form.
void CompactRecord(Compaction c, const uint8_t* full, uint8_t* wire);

}  // namespace veltram
