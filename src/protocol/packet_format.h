// The wire format: the 16-byte header in both net types, the packet type
// codes and what each one means to a sender and a receiver, the one decode
// of a received datagram, and the port rule. The two forms of records and
// alarm items are the queues' (queues/record_forms.h).
//
// Every type code and every property of a type lives in the one table of
// packet_format.cpp; the send path and the receive path ask PacketTypeProps()
// instead of testing codes of their own, and the writers find what they
// need of it in the decoded view.
#pragma once

#include <cstdint>

#include "platform.h"
#include "queues/record_forms.h"
#include "queues/writers.h"
#include "shared/bytes.h"
#include "veltram.h"

namespace veltram {

constexpr int32_t kHeaderSize = 16;
constexpr uint16_t kDataLengthMax = VELTRAM_SEND_PAYLOAD_MAX;
constexpr int32_t kDatagramMax = kHeaderSize + kDataLengthMax;   // 16 + 496 = 512
static_assert(kDatagramMax == 512, "a datagram is at most 512 bytes, as Winsock receives it");
// A packet's payload fits an entry as it came: a reader is given all of it
// (the net type 1 records' growth when filed is cut to the entry).
static_assert(kDataLengthMax <= VELTRAM_ENTRY_PAYLOAD_MAX, "a sent payload fits an RTDB or PTP entry");
constexpr uint16_t kNetType0Magic = 1576;
// What a net type 1 sender writes in Magic. Receivers in net type 1 ignore
// it; a zero can never pass for a net type 0 header by chance.
constexpr uint16_t kNetType1Magic = 0;
constexpr uint16_t kNodeOffset = 200;     // net type 0 adds it to both node numbers
constexpr uint16_t kAllStations = 0xFFFF;
constexpr uint16_t kSourceNodeLimit = kSourceNodes;   // sources 0 to 127

// Header offsets.
constexpr int32_t kOffSeq = 0;
constexpr int32_t kOffMagic = 2;
constexpr int32_t kOffDestNode = 4;
constexpr int32_t kOffSourceNode = 6;
constexpr int32_t kOffDataLength = 8;
constexpr int32_t kOffPacketType = 10;
constexpr int32_t kOffParam1 = 12;
constexpr int32_t kOffParam2 = 14;

// Type codes the library itself builds or acts on.
constexpr uint16_t kTypeRtdbWide = 1;
constexpr uint16_t kTypeRtdbNarrow = 2;
constexpr uint16_t kTypeRtdbPlain = 3;
constexpr uint16_t kTypeMessage5 = 5;
constexpr uint16_t kTypeTimeSet = 6;
constexpr uint16_t kTypeMessage7 = 7;
constexpr uint16_t kTypeRtdbWide17 = 17;
constexpr uint16_t kTypeRtdbNarrow18 = 18;
constexpr uint16_t kTypeTimeRequest = 161;
constexpr uint16_t kTypeTimeAnswer = 162;
constexpr uint16_t kTypeRtdbWide257 = 257;
constexpr uint16_t kTypeRtdbNarrow258 = 258;
constexpr uint16_t kTypeRtdbWide273 = 273;
constexpr uint16_t kTypeRtdbNarrow274 = 274;
constexpr uint16_t kTypeMessageFirst = 512;
constexpr uint16_t kTypeMessageLast = 767;
constexpr uint16_t kTypeNetTypeSet = 1576;
constexpr uint16_t kTypeNetTypeIgnored = 1577;
constexpr uint16_t kTypeAlarmWide = 4097;
constexpr uint16_t kTypeAlarmNarrow = 4098;
constexpr uint16_t kTypeAlarm4099 = 4099;
constexpr uint16_t kTypeAlarmNarrow4100 = 4100;
constexpr uint16_t kTypeStationRepeated = 4101;
constexpr uint16_t kTypeAlarmAddressed8208 = 8208;
constexpr uint16_t kTypeAlarmAddressed8209 = 8209;
constexpr uint16_t kTypeAlarmAddressed8224 = 8224;
constexpr uint16_t kTypeAlarmAddressed8225 = 8225;
constexpr uint16_t kTypeAlarmAddressed8465 = 8465;
constexpr uint16_t kTypePingRequest = 34952;
constexpr uint16_t kTypePingReply = 34953;

// What a receiver does with a broadcast packet of the type.
enum class BroadcastRoute : uint8_t {
    Drop,
    Msg,           // MsgQueue
    Rtdb,          // RtdbQueue (split in two when long, net type 1)
    TimeSet,       // sets the clock unless the source is local
    TimeRequest,   // answered, not queued
    Ping,          // ping service, not queued
    Alarm,         // AlarmQueue
};

// What a receiver does with an addressed packet of the type.
enum class AddressedRoute : uint8_t {
    Ptp,           // PtpQueue when a local node accepts the destination
    PtpAndAlarm,   // the same, and the alarm writer in RTDB receive mode
    NetTypeSet,    // sets the net type when the destination is local
    Ignore,        // nothing
};

struct PacketTypeInfo {
    uint16_t First, Last;      // the codes the row covers
    Compaction Compact;
    bool PortPlus2;            // sent to BasePort + net + 2 (nets C and D)
    bool PassesDownLink;       // sent also on a net whose link is down
    BroadcastRoute Route;
    bool RtdbModeOnly;         // broadcast route taken only in RTDB receive mode
    AddressedRoute Addressed;
    AlarmKind Alarm;
    bool MarksOwnNode;         // own-node test may note echo / foreign use
};

// The properties of a type code (a row of the table; never null).
const PacketTypeInfo& PacketTypeProps(uint16_t type);

// The header with plain node numbers.
struct PacketHeader {
    uint16_t Seq;
    uint16_t Magic;
    uint16_t DestNode;
    uint16_t SourceNode;
    uint16_t DataLength;
    uint16_t PacketType;
    uint16_t Param1;
    uint16_t Param2;
};

// Writes the 16 header bytes for `netType` (offset and Magic in net type 0).
void EncodeHeader(uint8_t* out, const PacketInfo& info, uint16_t seq, uint16_t netType);

// Validates a received datagram of `length` bytes and decodes its header.
// In net type 0 the plain node numbers are written back into `datagram`, so
// everything after sees plain numbers. False: the datagram is to be dropped.
inline bool DecodeHeader(uint8_t* d, int32_t length, uint16_t netType, PacketHeader* out) {
    if (length < kHeaderSize || length > kDatagramMax) return false;
    out->Seq = Load16(d + kOffSeq);
    out->Magic = Load16(d + kOffMagic);
    out->DestNode = Load16(d + kOffDestNode);
    out->SourceNode = Load16(d + kOffSourceNode);
    out->DataLength = Load16(d + kOffDataLength);
    out->PacketType = Load16(d + kOffPacketType);
    out->Param1 = Load16(d + kOffParam1);
    out->Param2 = Load16(d + kOffParam2);
    if (netType == 0) {
        if (out->Magic != kNetType0Magic) return false;
        out->DestNode = static_cast<uint16_t>(out->DestNode - kNodeOffset);
        out->SourceNode = static_cast<uint16_t>(out->SourceNode - kNodeOffset);
        Store16(d + kOffDestNode, out->DestNode);
        Store16(d + kOffSourceNode, out->SourceNode);
    }
    if (out->SourceNode >= kSourceNodeLimit) return false;
    if (length != out->DataLength + kHeaderSize) return false;
    return true;
}

// A received datagram decoded once: its header, its type's row, and the
// view of it that the writers take.
struct ReceivedPacket {
    PacketHeader Header;
    const PacketTypeInfo* Type;
    PacketView View;
};

// The view of a datagram whose header `h` holds plain node numbers, as
// DecodeHeader leaves it, for the writers.
inline PacketView ViewPacket(const uint8_t* d, const PacketHeader& h, const PacketTypeInfo& type,
                             uint16_t netType) {
    PacketView v;
    v.Info = d + kOffDestNode;
    v.DestNode = h.DestNode;
    v.SourceNode = h.SourceNode;
    v.DataLength = h.DataLength;
    v.PacketType = h.PacketType;
    v.NetType = netType;
    v.Records = type.Compact;
    v.RtdbAsItCame = type.Route == BroadcastRoute::Rtdb && type.Compact == Compaction::None;
    v.Alarm = type.Alarm;
    return v;
}

// DecodeHeader, then the type's row and the view: what routing and the
// writers decide by. The writers still copy the header's info bytes into
// the entry as the datagram now holds them (plain node numbers).
inline bool DecodePacket(uint8_t* d, int32_t length, uint16_t netType, ReceivedPacket* out) {
    if (!DecodeHeader(d, length, netType, &out->Header)) return false;
    out->Type = &PacketTypeProps(out->Header.PacketType);
    out->View = ViewPacket(d, out->Header, *out->Type, netType);
    return true;
}

// The destination port of a type on net 0 (A) or 1 (B).
uint16_t PacketPort(int32_t basePort, int32_t net, uint16_t type);
// Sets a sockaddr's port, in network byte order.
void SetAddrPort(SockAddrIn* addr, uint16_t port);

}  // namespace veltram
