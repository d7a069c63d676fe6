/*
 * Maps packet type codes to their handling properties and writes the outgoing header and port
 * fields. One constant table holds a row per code or range of codes; low codes reach their row
 * through an index built at compile time, higher ones through an ordered scan, and both fall back
 * to one default row. Port selection uses the same lookup, so a type's port offset is kept only in
 * its row. Nothing here holds changing state, so the functions depend on their arguments alone.
 */
#include "protocol/packet_format.h"

#include <cstring>

namespace veltram {

namespace {

using C = Compaction;
using B = BroadcastRoute;
using A = AddressedRoute;
using K = AlarmKind;

// Every type code with a meaning, in ascending order. A code that no row
// covers gets kOtherType: broadcast dropped, addressed filed as PTP.
constexpr PacketTypeInfo kTypeTable[] = {
    // First, Last, Compact, +2, DownLink, Route, ModeOnly, Addressed, Alarm, MarksOwnNode
    {kTypeRtdbWide, kTypeRtdbWide, C::RtdbWide, true, false, B::Rtdb, true, A::Ptp, K::None, true},
    {kTypeRtdbNarrow, kTypeRtdbNarrow, C::RtdbNarrow, true, false, B::Rtdb, true, A::Ptp, K::None,
     true},
    {kTypeRtdbPlain, kTypeRtdbPlain, C::None, false, false, B::Rtdb, false, A::Ptp, K::None, true},
    {kTypeMessage5, kTypeMessage5, C::None, false, true, B::Msg, false, A::Ptp, K::None, true},
    {kTypeTimeSet, kTypeTimeSet, C::None, false, true, B::TimeSet, false, A::Ptp, K::None, true},
    {kTypeMessage7, kTypeMessage7, C::None, false, true, B::Msg, false, A::Ptp, K::None, true},
    {kTypeRtdbWide17, kTypeRtdbWide17, C::RtdbWide, false, false, B::Rtdb, false, A::Ptp, K::None,
     true},
    {kTypeRtdbNarrow18, kTypeRtdbNarrow18, C::RtdbNarrow, false, false, B::Rtdb, false, A::Ptp,
     K::None, true},
    {kTypeTimeRequest, kTypeTimeRequest, C::None, false, false, B::TimeRequest, false, A::Ptp,
     K::None, true},
    {kTypeTimeAnswer, kTypeTimeAnswer, C::None, false, false, B::Msg, false, A::Ptp, K::None, true},
    {kTypeRtdbWide257, kTypeRtdbWide257, C::RtdbWide, false, false, B::Rtdb, true, A::Ptp, K::None,
     true},
    {kTypeRtdbNarrow258, kTypeRtdbNarrow258, C::RtdbNarrow, false, false, B::Rtdb, true, A::Ptp,
     K::None, true},
    {kTypeRtdbWide273, kTypeRtdbWide273, C::RtdbWide, false, false, B::Rtdb, false, A::Ptp,
     K::None, true},
    {kTypeRtdbNarrow274, kTypeRtdbNarrow274, C::RtdbNarrow, false, false, B::Rtdb, false, A::Ptp,
     K::None, true},
    {kTypeMessageFirst, kTypeMessageLast, C::None, false, false, B::Msg, false, A::Ptp, K::None,
     true},
    {kTypeNetTypeSet, kTypeNetTypeSet, C::None, false, false, B::Drop, false, A::NetTypeSet,
     K::None, true},
    {kTypeNetTypeIgnored, kTypeNetTypeIgnored, C::None, false, false, B::Drop, false, A::Ignore,
     K::None, true},
    {kTypeAlarmWide, kTypeAlarmWide, C::AlarmWide, true, false, B::Alarm, true, A::Ptp,
     K::WideItem, true},
    {kTypeAlarmNarrow, kTypeAlarmNarrow, C::AlarmNarrow, true, false, B::Alarm, true, A::Ptp,
     K::NarrowItem, true},
    {kTypeAlarm4099, kTypeAlarm4099, C::None, true, false, B::Alarm, true, A::Ptp, K::None, true},
    {kTypeAlarmNarrow4100, kTypeAlarmNarrow4100, C::AlarmNarrow, true, false, B::Alarm, true,
     A::Ptp, K::NarrowItem, true},
    // The notice itself never marks a node as repeated, so it cannot set
    // off further notices.
    {kTypeStationRepeated, kTypeStationRepeated, C::None, true, false, B::Alarm, true, A::Ptp,
     K::Text, false},
    {kTypeAlarmAddressed8208, kTypeAlarmAddressed8208, C::None, false, false, B::Drop, false,
     A::PtpAndAlarm, K::None, true},
    {kTypeAlarmAddressed8209, kTypeAlarmAddressed8209, C::None, false, false, B::Drop, false,
     A::PtpAndAlarm, K::Addressed, true},
    {kTypeAlarmAddressed8224, kTypeAlarmAddressed8225, C::None, false, false, B::Drop, false,
     A::PtpAndAlarm, K::None, true},
    {kTypeAlarmAddressed8465, kTypeAlarmAddressed8465, C::None, true, false, B::Drop, false,
     A::PtpAndAlarm, K::Addressed, true},
    {kTypePingRequest, kTypePingRequest, C::None, false, false, B::Ping, false, A::Ptp, K::None,
     true},
};

// The zero First and Last are placeholders: this row stands outside the table and is never matched
// by range, only returned when the lookup finds nothing.
constexpr PacketTypeInfo kOtherType = {0,       0,      C::None, false, false, B::Drop,
                                       false,   A::Ptp, K::None, true};

// Evaluated by the compiler, so a misplaced row stops the build. Both lookups rely on this order:
// the scan stops early because of it, and the index can hold just one row per code.
constexpr bool TableAscends() {
    for (unsigned i = 0; i < sizeof(kTypeTable) / sizeof(kTypeTable[0]); i++) {
        if (kTypeTable[i].First > kTypeTable[i].Last) return false;
        // Equal bounds count as an overlap: rows 5 to 7 and 7 to 9 fail, 5 to 7 and 8 to 9 pass.
        // The test on i keeps the first row from looking at one before it.
        if (i > 0 && kTypeTable[i].First <= kTypeTable[i - 1].Last) return false;
    }
    return true;
}
static_assert(TableAscends(), "type rows must ascend without overlap");

constexpr int kTypeRows = sizeof(kTypeTable) / sizeof(kTypeTable[0]);
// Marks a code without a row, so it must never be a real row number; the assertion below keeps the
// table short enough for that.
constexpr uint8_t kNoRow = 0xFF;
static_assert(kTypeRows < kNoRow, "row numbers fit a byte");

// The codes below 1024 (every RTDB and message type) find their row in one
// step; the rest by a short scan.
constexpr int kDirectTypes = 1024;
struct DirectRows {
    uint8_t Row[kDirectTypes];
};
// Tries each direct code against each row during compilation, leaving a single array read at run
// time. A new table row is picked up without any edit here.
constexpr DirectRows MakeDirectRows() {
    DirectRows d{};
    for (int t = 0; t < kDirectTypes; t++) {
        // Needed because the array starts zeroed, and zero is a valid row number: without this,
        // codes lacking a row would take on the first row's properties.
        d.Row[t] = kNoRow;
        for (int r = 0; r < kTypeRows; r++)
            if (t >= kTypeTable[r].First && t <= kTypeTable[r].Last) d.Row[t] = static_cast<uint8_t>(r);
    }
    return d;
}
constexpr DirectRows kDirectRows = MakeDirectRows();

}  // namespace

// The reference points into constant data, so callers may keep it, and an unknown type still
// yields a usable row.
const PacketTypeInfo& PacketTypeProps(uint16_t type) {
    if (type < kDirectTypes) {
        uint8_t row = kDirectRows.Row[type];
        return row == kNoRow ? kOtherType : kTypeTable[row];
    }
    for (const PacketTypeInfo& row : kTypeTable) {
        // Rows ascend, so once one starts above the code no later row can hold it. A code in the
        // gap between two rows ends here and gets the default.
        if (type < row.First) break;
        if (type <= row.Last) return row;
    }
    return kOtherType;
}

// Writes only the header fields; the payload is left to the caller, and DataLength is stored as
// given without a check. The buffer must reach past the last field's offset by two bytes.
void EncodeHeader(uint8_t* out, const PacketInfo& info, uint16_t seq, uint16_t netType) {
    uint16_t dest = info.DestNode;
    uint16_t source = info.SourceNode;
    uint16_t magic = kNetType1Magic;
    // Net type 0 has its own magic and carries both node numbers shifted by kNodeOffset. Any other
    // value takes the type 1 form with the numbers unchanged.
    if (netType == 0) {
        magic = kNetType0Magic;
        dest = static_cast<uint16_t>(dest + kNodeOffset);
        source = static_cast<uint16_t>(source + kNodeOffset);
    }
    Store16(out + kOffSeq, seq);
    Store16(out + kOffMagic, magic);
    Store16(out + kOffDestNode, dest);
    Store16(out + kOffSourceNode, source);
    Store16(out + kOffDataLength, info.DataLength);
    Store16(out + kOffPacketType, info.PacketType);
    Store16(out + kOffParam1, info.Param1);
    Store16(out + kOffParam2, info.Param2);
}

uint16_t PacketPort(int32_t basePort, int32_t net, uint16_t type) {
    // With base port 5000 and net 1, a type whose row sets PortPlus2 gets 5003, and others get
    // 5001. The sum is cut to 16 bits on return.
    int32_t port = basePort + net + (PacketTypeProps(type).PortPlus2 ? 2 : 0);
    return static_cast<uint16_t>(port);
}

void SetAddrPort(SockAddrIn* addr, uint16_t port) {
    // Network order puts the high byte first: port 5003 is stored as 0x13, 0x8B. Building the
    // bytes by shifts gives the same result whatever the host's byte order.
    uint8_t be[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    std::memcpy(&addr->Port, be, 2);
}

}  // namespace veltram
