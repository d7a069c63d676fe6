#include "protocol/receive.h"

#include <cstring>

#include "protocol/packet_format.h"
#include "protocol/services.h"
#include "queues/region.h"
#include "queues/writers.h"

namespace veltram {

namespace {

// A source heard from within this long goes on where it was; after a longer
// silence it may have started again (which takes at least two seconds) with
// numbers the window holds as accepted, so the window starts afresh.
constexpr uint32_t kForgetAfterMs = 1000;

bool SameAddr(const uint8_t a[4], const uint8_t b[4]) { return std::memcmp(a, b, 4) == 0; }

bool IsZeroAddr(const uint8_t a[4]) { return a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0; }

uint64_t SeenBit(uint16_t n) { return uint64_t{1} << (n % 64); }
uint64_t& SeenWord(DedupEntry* e, uint16_t n) { return e->Seen[(n / 64) % kRepeatWords]; }

// Forgets the `count` numbers from `first` on (fewer than kRepeatWindow):
// the ring places of the numbers that leave the window as they come in.
void ForgetNumbers(DedupEntry* e, uint16_t first, uint32_t count) {
    while (count > 0) {
        uint32_t bit = first % 64;
        uint32_t n = 64 - bit < count ? 64 - bit : count;
        uint64_t mask = n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1) << bit;
        SeenWord(e, first) &= ~mask;
        first = static_cast<uint16_t>(first + n);
        count -= n;
    }
}

// True when `seq` is new for the source; it is then remembered. A number is
// a repeat only when the window holds it as accepted: one never accepted is
// new, and so is one too far behind the highest to be told from a new one.
bool AcceptSeq(DedupEntry* e, uint16_t seq, uint32_t nowMs) {
    // How far `seq` is ahead of the highest, round the 16-bit circle: up to
    // half of it ahead, the rest behind.
    uint16_t ahead = static_cast<uint16_t>(seq - e->Highest);
    bool heard = e->Heard && nowMs - e->LastAcceptedMs <= kForgetAfterMs;
    if (ahead == 1 && heard) {
        // The usual case: the next number takes the ring place of the one
        // that leaves the window.
        SeenWord(e, seq) |= SeenBit(seq);
        e->Highest = seq;
        e->LastAcceptedMs = nowMs;
        return true;
    }
    if (!heard) {
        std::memset(e->Seen, 0, sizeof e->Seen);
        e->Heard = 1;
        e->Highest = seq;
    } else if (ahead == 0) {
        return false;
    } else if (ahead < 0x8000) {
        if (ahead >= kRepeatWindow)
            std::memset(e->Seen, 0, sizeof e->Seen);
        else
            ForgetNumbers(e, static_cast<uint16_t>(e->Highest + 1), ahead);
        e->Highest = seq;
    } else if (static_cast<uint16_t>(-ahead) < kRepeatWindow) {
        if (SeenWord(e, seq) & SeenBit(seq)) return false;
    } else {
        // Far behind: filed, and left out of the window, whose place for it
        // belongs to a newer number. Nor does it count as hearing the source:
        // a source that only sends such numbers has started again.
        return true;
    }
    SeenWord(e, seq) |= SeenBit(seq);
    e->LastAcceptedMs = nowMs;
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

}  // namespace

namespace {

SocketHandle SocketOfNet(const SharedNodeState* sh, int32_t net) {
    if (net == 0 || net == 1) return sh->NetSockets[net].Socket;
    if (net == 2 || net == 3) return sh->ExtraSockets[net - 2];
    return kNoSocket;
}

}  // namespace

int32_t ReceivePackets(Station* st, int32_t net) {
    Platform* os = st->Os;
    if (!os->SocketReceiveMany) return ReceivePacket(st, net);
    SocketHandle s = SocketOfNet(st->Shared, net);
    if (s == kNoSocket) return 0;
    uint8_t buffers[kReceiveBatch][kReceiveBufferSize];
    int32_t lengths[kReceiveBatch];
    SockAddrIn from[kReceiveBatch];
    int32_t n = os->SocketReceiveMany(os, s, &buffers[0][0], kReceiveBufferSize, kReceiveBatch,
                                      lengths, from);
    if (n <= 0) return 0;
    if (n > kReceiveBatch) n = kReceiveBatch;
    for (int32_t i = 0; i < n; i++) {
        int32_t length = lengths[i];
        if (length <= 0 || length > kReceiveBufferSize) continue;
        // As a cleared buffer: bytes a short packet lacks read as zeros.
        std::memset(buffers[i] + length, 0, kReceiveBufferSize - length);
        DispatchDatagram(st, net, buffers[i], length, &from[i]);
    }
    return n;
}

int32_t ReceivePacket(Station* st, int32_t net) {
    SocketHandle s = SocketOfNet(st->Shared, net);
    if (s == kNoSocket) return 0;
    uint8_t buffer[kReceiveBufferSize];
    std::memset(buffer, 0, sizeof buffer);
    SockAddrIn from{};
    // -1 is an error, a datagram longer than the buffer among them.
    int32_t length = st->Os->SocketReceive(st->Os, s, buffer, kReceiveBufferSize, &from);
    if (length < 0) return 0;
    if (length > 0 && length <= kReceiveBufferSize) DispatchDatagram(st, net, buffer, length, &from);
    return 1;
}

void DispatchDatagram(Station* st, int32_t net, uint8_t* buffer, int32_t length,
                      const SockAddrIn* from) {
    if (net < 0 || net > 3) return;
    SharedNodeState* sh = st->Shared;
    // What comes on nets C and D counts for nets A and B.
    int32_t countNet = net & 1;
    // One reading of the net type for the whole packet.
    uint16_t netType = AtomicLoad(&sh->NetType);

    NetCounters& counts = sh->Counters.Nets[countNet];
    ReceivedPacket packet;
    if (!DecodePacket(buffer, length, netType, &packet)) {
        counts.Invalid++;
        return;
    }
    const PacketHeader& h = packet.Header;
    const PacketTypeInfo& type = *packet.Type;
    const PacketView& view = packet.View;
    uint32_t nowMs = st->Os->MonotonicMilliseconds(st->Os);
    SourceCounters& source = sh->Counters.Sources[h.SourceNode];
    source.Received[countNet]++;
    source.HeardMs[countNet] = nowMs;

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
        // One writer (this thread), readers in every process.
        uint32_t* count = &sh->NetStatusTable[countNet].RecvCount;
        AtomicStore(count, AtomicLoad(count) + 1u);
    }

    if (!AcceptSeq(&st->Process->DedupTable[h.SourceNode], h.Seq, nowMs)) {
        counts.Repeats++;
        return;
    }
    // Which queue took the packet first: a writer that files moves its
    // queue's entry count.
    const uint32_t* entries = sh->Counters.Entries;
    uint32_t before[kQueueCount] = {entries[0], entries[1], entries[2], entries[3]};
    auto tally = [&]() {
        for (int q = 0; q < kQueueCount; q++)
            if (entries[q] != before[q]) {
                counts.Filed[q]++;
                return;
            }
        counts.Unfiled++;
    };

    if (h.DestNode != kAllStations) {
        switch (type.Addressed) {
            case AddressedRoute::NetTypeSet:
                // Set once, however many slots hold the node (2 and 3 also
                // write the configuration).
                if (FindLocalSlot(sh, h.DestNode) >= 0) {
                    SetLocalNetType(st, Load16(buffer + kHeaderSize));
                    counts.Unfiled++;
                } else {
                    counts.NotForUs++;
                }
                return;
            case AddressedRoute::Ignore:
                counts.Unfiled++;
                return;
            case AddressedRoute::Ptp:
            case AddressedRoute::PtpAndAlarm:
                break;
        }
        bool accepted = false;
        for (int i = 0; i < kLocalNodeSlots; i++) {
            uint16_t m = AtomicLoad(&sh->LocalNodeTable[i]);
            if (m != 0 && AcceptsDestination(m, h.DestNode)) {
                WritePtpEntry(st, view);
                accepted = true;
                break;
            }
        }
        if (type.Addressed == AddressedRoute::PtpAndAlarm && AtomicLoad(&sh->RtdbReceiveMode))
            WriteAlarmRecords(st, view);
        if (accepted || entries[kQueueAlarm] != before[kQueueAlarm])
            tally();
        else
            counts.NotForUs++;
        return;
    }

    if (type.RtdbModeOnly && !AtomicLoad(&sh->RtdbReceiveMode)) {
        counts.Unfiled++;
        return;
    }
    switch (type.Route) {
        case BroadcastRoute::Msg:
            WriteMsgEntry(st, view);
            break;
        case BroadcastRoute::Rtdb:
            WriteRtdbEntries(st, view);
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
            WriteAlarmRecords(st, view);
            break;
        case BroadcastRoute::Drop:
            break;
    }
    tally();
}

}  // namespace veltram
