#include "protocol/receive.h"

#include <cstring>

#include "protocol/guard.h"
#include "protocol/packet_format.h"
#include "protocol/services.h"
#include "queues/region.h"
#include "queues/writers.h"
#include "shared/os.h"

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

// A jump at least this far ahead of the highest is held until confirmed.
// Losses on both nets, and a net that comes back ahead of a slower one,
// make shorter jumps; a source that started again is not held (the window
// starts afresh after its silence).
constexpr uint16_t kJumpHeld = 64;

// Moves the window up to `seq`, ahead of the highest by `ahead` (below
// half the circle), and remembers it.
void MoveWindow(DedupEntry* e, uint16_t seq, uint16_t ahead) {
    if (ahead >= kRepeatWindow)
        std::memset(e->Seen, 0, sizeof e->Seen);
    else
        ForgetNumbers(e, static_cast<uint16_t>(e->Highest + 1), ahead);
    e->Highest = seq;
    SeenWord(e, seq) |= SeenBit(seq);
}

// True when `seq` is new for the source; it is then remembered. A number is
// a repeat only when the window holds it as accepted: one never accepted is
// new, and so is one too far behind the highest to be told from a new one.
// `net` (0 or 1) is the net it came on, for the confirmation of a jump.
bool AcceptSeq(DedupEntry* e, uint16_t seq, int32_t net, uint32_t nowMs) {
    // How far `seq` is ahead of the highest, round the 16-bit circle: up to
    // half of it ahead, the rest behind.
    uint16_t ahead = static_cast<uint16_t>(seq - e->Highest);
    bool heard = e->Heard && nowMs - e->LastAcceptedMs <= kForgetAfterMs;
    if (e->HeldNet && (!heard || nowMs - e->HeldMs > kForgetAfterMs)) e->HeldNet = 0;
    if (e->HeldNet) {
        // The held number was filed when it came: its copy on the other net
        // confirms it, the next number confirms it and is new.
        uint16_t held = e->Held;
        uint16_t heldAhead = static_cast<uint16_t>(held - e->Highest);
        // A window that has moved up to the held number on its own has
        // nothing left to confirm.
        if (heldAhead == 0 || heldAhead >= 0x8000) e->HeldNet = 0;
        else if (seq == held || seq == static_cast<uint16_t>(held + 1)) {
            bool confirmed = seq != held || e->HeldNet != static_cast<uint16_t>(net + 1);
            if (!confirmed) return false;
            e->HeldNet = 0;
            MoveWindow(e, held, heldAhead);
            e->LastAcceptedMs = nowMs;
            if (seq == held) return false;
            MoveWindow(e, seq, 1);
            return true;
        }
    }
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
        if (ahead >= kJumpHeld) {
            // Filed, and the window left as it is until the source confirms.
            e->Held = seq;
            e->HeldNet = static_cast<uint16_t>(net + 1);
            e->HeldMs = nowMs;
            return true;
        }
        MoveWindow(e, seq, ahead);
        e->LastAcceptedMs = nowMs;
        return true;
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

// A datagram read but never dispatched: empty, or longer than the buffer.
void CountUnread(Station* st, int32_t net, bool empty) {
    if (net < 0 || net > 3) return;
    GuardCounters& guard = st->Shared->Counters.Guards[net & 1];
    if (empty)
        guard.Empty++;
    else
        guard.OverLong++;
}


}  // namespace

int32_t ReceivePackets(Station* st, int32_t net) {
    Platform* os = st->Os;
    if (!OsReceivesMany(os)) return ReceivePacket(st, net);
    SocketHandle s = OwnSocket(st, net);
    if (s == kNoSocket) return 0;
    uint8_t buffers[kReceiveBatch][kReceiveBufferSize];
    int32_t lengths[kReceiveBatch];
    SockAddrIn from[kReceiveBatch];
    int32_t n = OsSocketReceiveMany(os, s, &buffers[0][0], kReceiveBufferSize, kReceiveBatch,
                                    lengths, from);
    if (n <= 0) return 0;
    if (n > kReceiveBatch) n = kReceiveBatch;
    for (int32_t i = 0; i < n; i++) {
        int32_t length = lengths[i];
        if (length <= 0 || length > kReceiveBufferSize) {
            CountUnread(st, net, length == 0);
            continue;
        }
        // As a cleared buffer: bytes a short packet lacks read as zeros.
        std::memset(buffers[i] + length, 0, kReceiveBufferSize - length);
        DispatchDatagram(st, net, buffers[i], length, &from[i]);
    }
    return n;
}

int32_t ReceivePacket(Station* st, int32_t net) {
    SocketHandle s = OwnSocket(st, net);
    if (s == kNoSocket) return 0;
    uint8_t buffer[kReceiveBufferSize];
    std::memset(buffer, 0, sizeof buffer);
    SockAddrIn from{};
    int32_t length = OsSocketReceive(st->Os, s, buffer, kReceiveBufferSize, &from);
    if (length == kReceiveTooLong || length == 0) {
        CountUnread(st, net, length == 0);
        return 1;
    }
    if (length < 0) return 0;
    if (length <= kReceiveBufferSize) DispatchDatagram(st, net, buffer, length, &from);
    return 1;
}

namespace {

// What the stages know of one datagram on its way through them.
struct Arrival {
    int32_t CountNet;          // what comes on nets C and D counts for nets A and B
    uint32_t NowMs;
    const uint8_t* Sender;     // the sender's IPv4 address
    uint8_t* Buffer;           // the datagram; the decode made its node numbers plain
    int32_t Length;
    ReceivedPacket Packet;
    bool Own;                  // its source is one of this computer's nodes
};

// Where a routed packet ended: a queue id, kFiledNowhere, or one of these.
constexpr int32_t kNotForUs = -2;
constexpr int32_t kUntrusted = -3;    // a command from a node this computer does not obey
constexpr int32_t kUnanswered = -4;   // a request over the answer budget
static_assert(kFiledNowhere == -1, "route results");

// Notes the sender. A source of this computer speaks only from this
// computer's addresses: from any other, another station uses the number
// (the slot is marked) and its datagram is dropped, so that nobody else's
// numbers reach the window of our own echo. Any other source must come from
// the address it is bound to on this net. False: dropped as from the wrong
// sender. A datagram from another station raises RecvCount.
bool NoteSender(Station* st, Arrival* a) {
    SharedNodeState* sh = st->Shared;
    const PacketHeader& h = a->Packet.Header;
    GuardCounters& guard = sh->Counters.Guards[a->CountNet];
    int slot = FindLocalSlot(sh, h.SourceNode);
    a->Own = slot >= 0;
    if (a->Own) {
        const uint8_t* netA = sh->NetSockets[0].LocalAddr.Addr;
        const uint8_t* netB = sh->NetSockets[1].LocalAddr.Addr;
        bool known = !IsZeroAddr(netA) || !IsZeroAddr(netB);
        bool ours = SameAddr(a->Sender, netA) || SameAddr(a->Sender, netB);
        // The other station's notice that our numbers clash is let in: it
        // is what an operator must see.
        if (known && a->Packet.Type->MarksOwnNode) {
            if (ours) {
                sh->EchoAges[slot] = 0;
            } else {
                sh->RepeatedFlags[slot] = 1;
                sh->AnyRepeated = 1;
                sh->Counters.ForeignUse[slot]++;
                sh->Counters.ForeignHeardMs[slot] = a->NowMs;
                guard.WrongSender++;
                return false;
            }
        }
    } else if (!SenderBound(st, a->CountNet, h.SourceNode, a->Sender, a->NowMs)) {
        guard.WrongSender++;
        return false;
    }
    SourceCounters& source = sh->Counters.Sources[h.SourceNode];
    source.Received[a->CountNet]++;
    source.HeardMs[a->CountNet] = a->NowMs;
    if (!a->Own) {
        // One writer (this thread), readers in every process.
        uint32_t* count = &sh->NetStatusTable[a->CountNet].RecvCount;
        AtomicStore(count, AtomicLoad(count) + 1u);
    }
    return true;
}

// Accepts the sequence number: false for a copy already taken.
bool AcceptSequence(Station* st, const Arrival& a) {
    const PacketHeader& h = a.Packet.Header;
    return AcceptSeq(&st->Process->DedupTable[h.SourceNode], h.Seq, a.CountNet, a.NowMs);
}

// Routes a packet for one node: a net type set for a local node, or the
// PTP queue when a local node takes the destination (and, in RTDB receive
// mode, the alarm records of the alarm types).
int32_t RouteAddressed(Station* st, const Arrival& a) {
    SharedNodeState* sh = st->Shared;
    const PacketHeader& h = a.Packet.Header;
    const PacketTypeInfo& type = *a.Packet.Type;
    switch (type.Addressed) {
        case AddressedRoute::NetTypeSet:
            // Set once, however many slots hold the node (2 and 3 also
            // write the configuration).
            if (FindLocalSlot(sh, h.DestNode) < 0) return kNotForUs;
            if (!TrustedSource(sh, h.SourceNode)) return kUntrusted;
            SetLocalNetType(st, Load16(a.Buffer + kHeaderSize));
            return kFiledNowhere;
        case AddressedRoute::Ignore:
            return kFiledNowhere;
        case AddressedRoute::Ptp:
        case AddressedRoute::PtpAndAlarm:
            break;
    }
    bool accepted = false;
    int32_t filed = kFiledNowhere;
    for (int i = 0; i < kLocalNodeSlots && !accepted; i++) {
        uint16_t m = AtomicLoad(&sh->LocalNodeTable[i]);
        if (m != 0 && AcceptsDestination(m, h.DestNode)) {
            filed = WritePtpEntry(st, a.Packet.View);
            accepted = true;
        }
    }
    if (type.Addressed == AddressedRoute::PtpAndAlarm && AtomicLoad(&sh->RtdbReceiveMode)) {
        // A packet in both queues counts for the alarm queue, the lower id.
        if (WriteAlarmRecords(st, a.Packet.View) == kQueueAlarm) return kQueueAlarm;
    }
    return accepted ? filed : kNotForUs;
}

// Routes a packet for all stations by its type: a queue, or a service.
int32_t RouteBroadcast(Station* st, const Arrival& a) {
    const PacketTypeInfo& type = *a.Packet.Type;
    const PacketView& view = a.Packet.View;
    if (type.RtdbModeOnly && !AtomicLoad(&st->Shared->RtdbReceiveMode)) return kFiledNowhere;
    switch (type.Route) {
        case BroadcastRoute::Msg:
            return WriteMsgEntry(st, view);
        case BroadcastRoute::Rtdb:
            return WriteRtdbEntries(st, view);
        case BroadcastRoute::Alarm:
            return WriteAlarmRecords(st, view);
        case BroadcastRoute::TimeSet:
            // Never from our own packets. Bytes a short packet lacks are
            // the buffer's zeros.
            if (a.Own) return kFiledNowhere;
            if (!TrustedSource(st->Shared, a.Packet.Header.SourceNode)) return kUntrusted;
            {
                SystemTime t = LoadSystemTime(a.Buffer + kHeaderSize + 2);
                OsSetLocalTime(st->Os, &t);
            }
            return kFiledNowhere;
        case BroadcastRoute::TimeRequest:
            if (!AnswerAllowed(st->Process, kAnswerTime, a.Packet.Header.SourceNode, a.NowMs))
                return kUnanswered;
            ReplyTimeRequest(st);
            return kFiledNowhere;
        case BroadcastRoute::Ping:
            if (!AnswerAllowed(st->Process, kAnswerPing, a.Packet.Header.SourceNode, a.NowMs))
                return kUnanswered;
            AnswerPing(st, a.Buffer, a.Length);
            return kFiledNowhere;
        case BroadcastRoute::Drop:
            return kFiledNowhere;
    }
    return kFiledNowhere;
}

}  // namespace

void DispatchDatagram(Station* st, int32_t net, uint8_t* buffer, int32_t length,
                      const SockAddrIn* from) {
    if (net < 0 || net > 3) return;
    static const uint8_t kNoAddr[4] = {0, 0, 0, 0};
    Arrival a;
    a.CountNet = net & 1;
    a.Buffer = buffer;
    a.Length = length;
    a.Sender = from ? from->Addr : kNoAddr;
    NetCounters& counts = st->Shared->Counters.Nets[a.CountNet];
    // An authenticated datagram is decoded without its trailer.
    int32_t unsealed = UnsealedLength(st, a.CountNet, buffer, length);
    if (unsealed < 0) return;
    // One reading of the net type for the whole packet.
    if (!DecodePacket(buffer, unsealed, AtomicLoad(&st->Shared->NetType), &a.Packet)) {
        counts.Invalid++;
        return;
    }
    // Key, MAC and replay first: a datagram refused here touches nothing.
    if (!AdmitDatagram(st, a.CountNet, a.Packet.Header, buffer, unsealed, length)) return;
    a.Length = unsealed;
    a.NowMs = OsMonotonicMilliseconds(st->Os);
    if (!NoteSender(st, &a)) return;
    // A keep-alive has done its work once its sender is noted: it is for no
    // queue, and its own echo is nobody's packet.
    const PacketHeader& h = a.Packet.Header;
    if (IsKeepAlive(h.DestNode, h.SourceNode, h.PacketType, h.DataLength, buffer + kHeaderSize)) {
        counts.Unfiled++;
        return;
    }
    if (!AcceptSequence(st, a)) {
        counts.Repeats++;
        return;
    }
    int32_t routed = a.Packet.Header.DestNode != kAllStations ? RouteAddressed(st, a)
                                                              : RouteBroadcast(st, a);
    GuardCounters& guard = st->Shared->Counters.Guards[a.CountNet];
    switch (routed) {
        case kFiledNowhere: counts.Unfiled++; break;
        case kNotForUs: counts.NotForUs++; break;
        case kUntrusted: guard.Untrusted++; break;
        case kUnanswered: guard.Unanswered++; break;
        default: counts.Filed[routed]++; break;
    }
}

}  // namespace veltram
