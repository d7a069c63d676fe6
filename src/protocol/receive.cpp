#include "protocol/receive.h"

#include <cstring>

#include "protocol/packet_format.h"
#include "protocol/services.h"
#include "queues/writers.h"

namespace veltram {

namespace {

constexpr int kRecentSeqSlots = 16;

bool SameAddr(const uint8_t a[4], const uint8_t b[4]) { return std::memcmp(a, b, 4) == 0; }

bool IsZeroAddr(const uint8_t a[4]) { return a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0; }

// True when `seq` is new for the source; it is then remembered. Only slots
// that hold an accepted number count, so a cleared window drops nothing.
bool AcceptSeq(DedupEntry* e, uint16_t seq) {
    // Most packets match no slot at all. Four slots per 64-bit word: a lane
    // equal to `seq` becomes zero, and a zero lane sets its top bit without
    // borrowing from its neighbours. The exact test only when one matched.
    const uint64_t kLow15 = 0x7FFF7FFF7FFF7FFFull;
    const uint64_t pattern = seq * 0x0001000100010001ull;
    uint64_t zero = 0;
    for (int w = 0; w < kRecentSeqSlots / 4; w++) {
        uint64_t lanes;
        std::memcpy(&lanes, e->RecentSeq + 4 * w, sizeof lanes);
        uint64_t x = lanes ^ pattern;
        zero |= ~(((x & kLow15) + kLow15) | x) & ~kLow15;
    }
    if (zero != 0) {
        for (int i = 0; i < kRecentSeqSlots; i++)
            if (e->RecentSeq[i] == seq && (e->Filled >> i & 1)) return false;
    }
    uint16_t slot = e->NextSlot % kRecentSeqSlots;
    e->RecentSeq[slot] = seq;
    e->Filled = static_cast<uint16_t>(e->Filled | (1u << slot));
    e->NextSlot = static_cast<uint16_t>((slot + 1) % kRecentSeqSlots);
    return true;
}

// The first slot of LocalNodeTable that holds `node`, or -1. 0 marks a free
// slot and is never a local node. The slots are words that other processes
// may be claiming: each is read whole.
int FindLocalSlot(const SharedNodeState* sh, uint16_t node) {
    if (node == 0) return -1;
#pragma GCC unroll 16
    for (int i = 0; i < kLocalNodeSlots; i++)
        if (__atomic_load_n(&sh->LocalNodeTable[i], __ATOMIC_RELAXED) == node) return i;
    return -1;
}

// Does a local node m take a packet for `dest`? Nodes 1-20 and 61-80 are
// paired with the node 20 above them.
bool AcceptsDestination(uint16_t m, uint16_t dest) {
    if (m == dest) return true;
    if (((dest >= 1 && dest <= 20) || (dest >= 61 && dest <= 80)) && m == dest + 20) return true;
    if (((dest >= 21 && dest <= 40) || (dest >= 81 && dest <= 100)) && m == dest - 20) return true;
    return false;
}

void StoreRtdb(Station* st, uint8_t* buffer, int32_t length, uint16_t dataLength,
               uint16_t netType) {
    uint16_t r = WriteRtdbEntryAs(st, buffer, length, netType);
    uint16_t k;
    if (r == 1)
        k = kWideRecordsPerEntry * CompactionSize(Compaction::RtdbWide).Wire;
    else if (r == 2)
        k = kNarrowRecordsPerEntry * CompactionSize(Compaction::RtdbNarrow).Wire;
    else
        return;
    if (dataLength <= k) return;
    // The records after the first entry's become a second entry.
    uint16_t rest = static_cast<uint16_t>(dataLength - k);
    Store16(buffer + kOffDataLength, rest);
    std::memmove(buffer + kHeaderSize, buffer + kHeaderSize + k, rest);
    WriteRtdbEntryAs(st, buffer, length - k, netType);
}

}  // namespace

void ReceivePacket(Station* st, int32_t net) {
    SharedNodeState* sh = st->Shared;
    SocketHandle s;
    if (net == 0 || net == 1)
        s = sh->NetSockets[net].Socket;
    else if (net == 2 || net == 3)
        s = sh->ExtraSockets[net - 2];
    else
        return;
    uint8_t buffer[kReceiveBufferSize];
    std::memset(buffer, 0, sizeof buffer);
    SockAddrIn from{};
    // -1 is an error, a datagram longer than the buffer among them.
    int32_t length = st->Os->SocketReceive(st->Os, s, buffer, kReceiveBufferSize, &from);
    if (length <= 0 || length > kReceiveBufferSize) return;
    DispatchDatagram(st, net, buffer, length, &from);
}

void DispatchDatagram(Station* st, int32_t net, uint8_t* buffer, int32_t length,
                      const SockAddrIn* from) {
    if (net < 0 || net > 3) return;
    SharedNodeState* sh = st->Shared;
    // What comes on nets C and D counts for nets A and B.
    int32_t countNet = net & 1;
    // One reading of the net type for the whole packet.
    uint16_t netType = AtomicLoad(&sh->NetType);

    PacketHeader h;
    if (!DecodeHeader(buffer, length, netType, &h)) return;
    const PacketTypeInfo& type = PacketTypeProps(h.PacketType);

    // Own-node test: our own echo, or another station using our number.
    int slot = FindLocalSlot(sh, h.SourceNode);
    bool own = slot >= 0;
    if (own) {
        const uint8_t* a = sh->NetSockets[0].LocalAddr.Addr;
        const uint8_t* b = sh->NetSockets[1].LocalAddr.Addr;
        if (type.MarksOwnNode && (!IsZeroAddr(a) || !IsZeroAddr(b))) {
            static const uint8_t kNone[4] = {0, 0, 0, 0};
            const uint8_t* sender = from ? from->Addr : kNone;
            if (SameAddr(sender, a) || SameAddr(sender, b)) {
                sh->EchoAges[slot] = 0;
            } else {
                sh->RepeatedFlags[slot] = 1;
                sh->AnyRepeated = 1;
            }
        }
    } else {
        sh->NetStatusTable[countNet].RecvCount++;
    }

    if (!AcceptSeq(&st->Process->DedupTable[h.SourceNode], h.Seq)) return;

    if (h.DestNode != kAllStations) {
        switch (type.Addressed) {
            case AddressedRoute::NetTypeSet:
                for (int i = 0; i < kLocalNodeSlots; i++)
                    if (uint16_t m = AtomicLoad(&sh->LocalNodeTable[i]); m != 0 && m == h.DestNode)
                        SetLocalNetType(st, Load16(buffer + kHeaderSize));
                return;
            case AddressedRoute::Ignore:
                return;
            case AddressedRoute::Ptp:
            case AddressedRoute::PtpAndAlarm:
                break;
        }
        for (int i = 0; i < kLocalNodeSlots; i++) {
            uint16_t m = AtomicLoad(&sh->LocalNodeTable[i]);
            if (m != 0 && AcceptsDestination(m, h.DestNode)) {
                WritePtpEntry(st, buffer, length);
                break;
            }
        }
        if (type.Addressed == AddressedRoute::PtpAndAlarm && AtomicLoad(&sh->RtdbReceiveMode))
            WriteAlarmRecordsAs(st, buffer, length, netType);
        return;
    }

    if (type.RtdbModeOnly && !AtomicLoad(&sh->RtdbReceiveMode)) return;
    switch (type.Route) {
        case BroadcastRoute::Msg:
            WriteMsgEntry(st, buffer, length);
            break;
        case BroadcastRoute::Rtdb:
            StoreRtdb(st, buffer, length, h.DataLength, netType);
            break;
        case BroadcastRoute::TimeSet:
            // Never from our own packets. Bytes a short packet lacks are
            // the buffer's zeros.
            if (!own) {
                SystemTime t = LoadSystemTime(buffer + kHeaderSize + 2);
                st->Os->SetLocalTime(st->Os, &t);
            }
            break;
        case BroadcastRoute::TimeRequest:
            ReplyTimeRequest(st);
            break;
        case BroadcastRoute::Ping:
            AnswerPing(st, buffer, length);
            break;
        case BroadcastRoute::Alarm:
            WriteAlarmRecordsAs(st, buffer, length, netType);
            break;
        case BroadcastRoute::Drop:
            break;
    }
}

}  // namespace veltram
