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

constexpr PacketTypeInfo kOtherType = {0,       0,      C::None, false, false, B::Drop,
                                       false,   A::Ptp, K::None, true};

constexpr bool TableAscends() {
    for (unsigned i = 0; i < sizeof(kTypeTable) / sizeof(kTypeTable[0]); i++) {
        if (kTypeTable[i].First > kTypeTable[i].Last) return false;
        if (i > 0 && kTypeTable[i].First <= kTypeTable[i - 1].Last) return false;
    }
    return true;
}
static_assert(TableAscends(), "type rows must ascend without overlap");

constexpr int kTypeRows = sizeof(kTypeTable) / sizeof(kTypeTable[0]);
constexpr uint8_t kNoRow = 0xFF;
static_assert(kTypeRows < kNoRow, "row numbers fit a byte");

// The codes below 1024 (every RTDB and message type) find their row in one
// step; the rest by a short scan.
constexpr int kDirectTypes = 1024;
struct DirectRows {
    uint8_t Row[kDirectTypes];
};
constexpr DirectRows MakeDirectRows() {
    DirectRows d{};
    for (int t = 0; t < kDirectTypes; t++) {
        d.Row[t] = kNoRow;
        for (int r = 0; r < kTypeRows; r++)
            if (t >= kTypeTable[r].First && t <= kTypeTable[r].Last) d.Row[t] = static_cast<uint8_t>(r);
    }
    return d;
}
constexpr DirectRows kDirectRows = MakeDirectRows();

}  // namespace

const PacketTypeInfo& PacketTypeProps(uint16_t type) {
    if (type < kDirectTypes) {
        uint8_t row = kDirectRows.Row[type];
        return row == kNoRow ? kOtherType : kTypeTable[row];
    }
    for (const PacketTypeInfo& row : kTypeTable) {
        if (type < row.First) break;
        if (type <= row.Last) return row;
    }
    return kOtherType;
}

CompactionSizes CompactionSize(Compaction c) {
    switch (c) {
        case Compaction::RtdbWide: return {10, 8};
        case Compaction::RtdbNarrow: return {6, 4};
        case Compaction::AlarmWide: return {36, 34};
        case Compaction::AlarmNarrow: return {28, 26};
        case Compaction::None: break;
    }
    return {0, 0};
}

void StoreSystemTime(uint8_t* p, const SystemTime& t) {
    const uint16_t f[8] = {t.Year, t.Month, t.DayOfWeek, t.Day,
                           t.Hour, t.Minute, t.Second, t.Milliseconds};
    for (int i = 0; i < 8; i++) Store16(p + 2 * i, f[i]);
}

SystemTime LoadSystemTime(const uint8_t* p) {
    SystemTime t;
    t.Year = Load16(p);
    t.Month = Load16(p + 2);
    t.DayOfWeek = Load16(p + 4);
    t.Day = Load16(p + 6);
    t.Hour = Load16(p + 8);
    t.Minute = Load16(p + 10);
    t.Second = Load16(p + 12);
    t.Milliseconds = Load16(p + 14);
    return t;
}

void EncodeHeader(uint8_t* out, const PacketInfo& info, uint16_t seq, uint16_t netType) {
    uint16_t dest = info.DestNode;
    uint16_t source = info.SourceNode;
    uint16_t magic = kNetType1Magic;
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

void CompactRecord(Compaction c, const uint8_t* f, uint8_t* w) {
    switch (c) {
        case Compaction::RtdbWide:
            std::memcpy(w, f, 2);        // low half of the first word
            std::memcpy(w + 2, f + 8, 2);   // third word
            std::memcpy(w + 4, f + 4, 4);   // second word
            break;
        case Compaction::RtdbNarrow:
            std::memcpy(w, f, 2);
            std::memcpy(w + 2, f + 4, 2);
            break;
        case Compaction::AlarmWide:
            std::memcpy(w, f, 18);
            std::memcpy(w + 18, f + 20, 4);
            std::memcpy(w + 22, f + 32, 2);
            std::memcpy(w + 24, f + 24, 8);
            std::memcpy(w + 32, f + 34, 2);
            break;
        case Compaction::AlarmNarrow:
            std::memcpy(w, f, 18);
            std::memcpy(w + 18, f + 20, 8);
            break;
        case Compaction::None: break;
    }
}

void ExpandRecord(Compaction c, const uint8_t* w, uint8_t* f) {
    switch (c) {
        case Compaction::RtdbWide:
            std::memcpy(f, w, 2);
            f[2] = f[3] = 0;   // the high half is not carried
            std::memcpy(f + 4, w + 4, 4);
            std::memcpy(f + 8, w + 2, 2);
            break;
        case Compaction::RtdbNarrow:
            std::memcpy(f, w, 2);
            f[2] = f[3] = 0;
            std::memcpy(f + 4, w + 2, 2);
            break;
        case Compaction::AlarmWide:
            std::memcpy(f, w, 18);
            f[18] = f[19] = 0;   // not carried
            std::memcpy(f + 20, w + 18, 4);
            std::memcpy(f + 24, w + 24, 8);
            std::memcpy(f + 32, w + 22, 2);
            std::memcpy(f + 34, w + 32, 2);
            break;
        case Compaction::AlarmNarrow:
            std::memcpy(f, w, 18);
            f[18] = f[19] = 0;
            std::memcpy(f + 20, w + 18, 8);
            break;
        case Compaction::None: break;
    }
}

uint16_t CompactRecords(Compaction c, const uint8_t* in, uint16_t length, uint8_t* out) {
    CompactionSizes s = CompactionSize(c);
    if (s.Full == 0) {
        if (length > 0) std::memcpy(out, in, length);
        return length;
    }
    uint16_t n = static_cast<uint16_t>(length / s.Full);
    for (uint16_t i = 0; i < n; i++) CompactRecord(c, in + i * s.Full, out + i * s.Wire);
    // Callers give whole records; should they not, the rest still travels.
    uint16_t rest = static_cast<uint16_t>(length - n * s.Full);
    if (rest > 0) std::memcpy(out + n * s.Wire, in + n * s.Full, rest);
    return static_cast<uint16_t>(length - 2 * n);
}

uint16_t PacketPort(int32_t basePort, int32_t net, uint16_t type) {
    int32_t port = basePort + net + (PacketTypeProps(type).PortPlus2 ? 2 : 0);
    return static_cast<uint16_t>(port);
}

void SetAddrPort(SockAddrIn* addr, uint16_t port) {
    uint8_t be[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    std::memcpy(&addr->Port, be, 2);
}

}  // namespace veltram
