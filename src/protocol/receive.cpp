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

// What the sequence test makes of a number.
enum class SeqVerdict {
    New,       // new for the source; remembered
    Held,      // new, filed, but ahead of what the source confirmed: it moves no window
    Copy,      // taken already: the other net's copy, or a repeat
    Stale,     // far behind the window of a source heard within kForgetAfterMs
};

// Starts the window afresh at `seq`: a source heard for the first time, or
// again after a silence (a source that started again).
void StartWindow(DedupEntry* e, uint16_t seq, uint32_t nowMs) {
    std::memset(e->Seen, 0, sizeof e->Seen);
    e->Heard = 1;
    e->Highest = seq;
    e->Confirmed = seq;
    e->HeldNet = 0;
    SeenWord(e, seq) |= SeenBit(seq);
    e->LastAcceptedMs = nowMs;
}

// `seq`, just accepted, confirms itself when the number before it was
// accepted too, and the number after it when that one was: two neighbours
// in the window are the source's own order, whatever order they came in.
void NoteNeighbours(DedupEntry* e, uint16_t seq) {
    uint16_t before = static_cast<uint16_t>(seq - 1), after = static_cast<uint16_t>(seq + 1);
    uint16_t top = seq;
    if (static_cast<uint16_t>(e->Highest - after) < 0x8000 && (SeenWord(e, after) & SeenBit(after)))
        top = after;
    else if (!(SeenWord(e, before) & SeenBit(before)))
        return;
    if (static_cast<uint16_t>(top - e->Confirmed) < 0x8000) e->Confirmed = top;
}

uint64_t& HeldWord(DedupEntry* e, uint16_t n) { return e->HeldSeen[(n / 64) % kRepeatWords]; }

// Whether `n`, a number of the held run Held..HeldTop, was filed.
bool IsHeldFiled(DedupEntry* e, uint16_t n) { return (HeldWord(e, n) & SeenBit(n)) != 0; }

// Files `n`, new for the held run, in it; the run spans fewer than
// kRepeatWindow numbers with it.
SeqVerdict JoinHeld(DedupEntry* e, uint16_t n, uint32_t nowMs) {
    HeldWord(e, n) |= SeenBit(n);
    if (static_cast<uint16_t>(n - e->Held) >= 0x8000) e->Held = n;
    if (static_cast<uint16_t>(n - e->HeldTop) < 0x8000) e->HeldTop = n;
    e->HeldMs = nowMs;
    return SeqVerdict::Held;
}

// The source confirmed the held run: the window moves up to its top and
// takes exactly the numbers of it that were filed. HeldSeen is clear
// outside the run, which the window then covers whole.
void ConfirmHeld(DedupEntry* e, uint32_t nowMs) {
    e->HeldNet = 0;
    MoveWindow(e, e->HeldTop, static_cast<uint16_t>(e->HeldTop - e->Highest));
    for (int i = 0; i < kRepeatWords; i++) e->Seen[i] |= e->HeldSeen[i];
    e->LastAcceptedMs = nowMs;
}

// The sequence test. A number is a repeat only when the window holds it as
// accepted: one never accepted is new. Jumps ahead move the window at most
// kJumpHeld past the number the source last confirmed; a number further
// ahead is filed but held until the source confirms it. A number far behind
// the window is refused: only a silence shows that the source started
// again. `net` (0 or 1) is the net it came on; `otherNetBound`: the source
// is bound on the other net too, whose copies then must confirm a jump.
SeqVerdict AcceptSeq(DedupEntry* e, uint16_t seq, int32_t net, uint32_t nowMs,
                     bool otherNetBound) {
    bool heard = e->Heard && nowMs - e->LastAcceptedMs <= kForgetAfterMs;
    if (!heard) {
        StartWindow(e, seq, nowMs);
        return SeqVerdict::New;
    }
    if (e->HeldNet && nowMs - e->HeldMs > kForgetAfterMs) e->HeldNet = 0;
    if (e->HeldNet) {
        // The held run was filed as it came: a filed number of it, the next
        // one or one above it from the other net confirms it; the next one
        // from the same net confirms it only for a source heard on that net
        // alone. Any other number ahead of what the source confirmed joins
        // the run while the run spans fewer than kRepeatWindow numbers: a
        // gap in it, a number the leading net brings late or after a loss,
        // or the lagging net's copy of a gap number.
        uint16_t heldAhead = static_cast<uint16_t>(e->Held - e->Highest);
        uint16_t ahead = static_cast<uint16_t>(seq - e->Highest);
        uint16_t run = static_cast<uint16_t>(e->HeldTop - e->Held);
        uint16_t into = static_cast<uint16_t>(seq - e->Held);
        bool sameNet = e->HeldNet == static_cast<uint16_t>(net + 1);
        bool far = static_cast<uint16_t>(seq - e->Confirmed) >= kJumpHeld;
        // A window that has moved up to the held number on its own has
        // nothing left to confirm.
        if (heldAhead == 0 || heldAhead >= 0x8000) {
            e->HeldNet = 0;
        } else if (ahead == 0 || ahead >= 0x8000) {
            // At or behind the window's top: the window's own test below.
        } else if (into <= run) {
            if (!IsHeldFiled(e, seq)) return JoinHeld(e, seq, nowMs);
            if (sameNet) return SeqVerdict::Copy;
            // The other net's copy moves the window but confirms nothing
            // (a forger sends on both nets as easily as on one): the
            // window's test below takes it as the repeat it is.
            ConfirmHeld(e, nowMs);
        } else if (ahead > heldAhead) {
            // Above the top.
            bool next = into == run + 1u;
            if (!sameNet || (next && !otherNetBound))
                ConfirmHeld(e, nowMs);
            else if (into < kRepeatWindow)
                return JoinHeld(e, seq, nowMs);
        } else if (far && static_cast<uint16_t>(e->HeldTop - seq) < kRepeatWindow) {
            // Below the run, yet too far ahead to move the window.
            return JoinHeld(e, seq, nowMs);
        }
    }
    // How far `seq` is ahead of the highest, round the 16-bit circle: up to
    // half of it ahead, the rest behind.
    uint16_t ahead = static_cast<uint16_t>(seq - e->Highest);
    if (ahead == 1) {
        // The usual case: the next number takes the ring place of the one
        // that leaves the window, and confirms the one before.
        SeenWord(e, seq) |= SeenBit(seq);
        e->Highest = seq;
        e->Confirmed = seq;
        e->LastAcceptedMs = nowMs;
        return SeqVerdict::New;
    }
    if (ahead == 0) return SeqVerdict::Copy;
    if (ahead < 0x8000) {
        if (static_cast<uint16_t>(seq - e->Confirmed) >= kJumpHeld) {
            // Filed, and the window left as it is until the source
            // confirms. A run held before is given up: this number is
            // beyond its span.
            std::memset(e->HeldSeen, 0, sizeof e->HeldSeen);
            e->Held = seq;
            e->HeldTop = seq;
            e->HeldNet = static_cast<uint16_t>(net + 1);
            e->HeldMs = nowMs;
            HeldWord(e, seq) |= SeenBit(seq);
            return SeqVerdict::Held;
        }
        MoveWindow(e, seq, ahead);
        NoteNeighbours(e, seq);
        e->LastAcceptedMs = nowMs;
        return SeqVerdict::New;
    }
    if (static_cast<uint16_t>(-ahead) < kRepeatWindow) {
        if (SeenWord(e, seq) & SeenBit(seq)) return SeqVerdict::Copy;
        SeenWord(e, seq) |= SeenBit(seq);
        NoteNeighbours(e, seq);
        e->LastAcceptedMs = nowMs;
        return SeqVerdict::New;
    }
    // Far behind: a recording replayed. A source that started again was
    // silent for longer than kForgetAfterMs first, and its window starts
    // afresh above.
    return SeqVerdict::Stale;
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

// What one read of a net's socket gave, and how far it is handled.
struct Batch {
    int32_t Net;
    int32_t Count;   // datagrams read
    int32_t Next;    // the first one not yet handled
    uint8_t Buffers[kReceiveBatch][kReceiveBufferSize];
    int32_t Lengths[kReceiveBatch];
    SockAddrIn From[kReceiveBatch];
    // Each datagram's source word and number as they came, for the order
    // across nets; Keyed is false for one too short to have them. Covered:
    // the other net's batch has had its copy handled already.
    uint16_t Source[kReceiveBatch];
    uint16_t Seq[kReceiveBatch];
    bool Keyed[kReceiveBatch];
    bool Covered[kReceiveBatch];
};

void ReadBatch(Station* st, int32_t net, Batch* b) {
    b->Net = net;
    b->Count = 0;
    b->Next = 0;
    SocketHandle s = OwnSocket(st, net);
    if (s == kNoSocket) return;
    int32_t n = OsSocketReceiveMany(st->Os, s, &b->Buffers[0][0], kReceiveBufferSize,
                                    kReceiveBatch, b->Lengths, b->From);
    if (n <= 0) return;
    b->Count = n > kReceiveBatch ? kReceiveBatch : n;
    for (int32_t i = 0; i < b->Count; i++) {
        int32_t length = b->Lengths[i];
        b->Keyed[i] = length >= kHeaderSize && length <= kReceiveBufferSize;
        b->Covered[i] = false;
        if (!b->Keyed[i]) continue;
        // The words as sent: in net type 0 each source word is its node
        // plus the same offset, so equal words are one source either way.
        b->Source[i] = Load16(b->Buffers[i] + kOffSourceNode);
        b->Seq[i] = Load16(b->Buffers[i] + kOffSeq);
    }
}

// Handles the next datagram of `b`.
void DispatchNext(Station* st, Batch* b) {
    int32_t i = b->Next++;
    int32_t length = b->Lengths[i];
    if (length <= 0 || length > kReceiveBufferSize) {
        CountUnread(st, b->Net, length == 0);
        return;
    }
    // As a cleared buffer: bytes a short packet lacks read as zeros.
    std::memset(b->Buffers[i] + length, 0, kReceiveBufferSize - length);
    DispatchDatagram(st, b->Net, b->Buffers[i], length, &b->From[i]);
}

// Does `other` still hold a datagram of the source of `b`'s next one under
// an earlier number, whose copy `b` has not had handled? Earlier as the
// repeat test reads the circle: up to half of it before.
bool WaitsOn(const Batch& b, const Batch& other) {
    int32_t i = b.Next;
    if (!b.Keyed[i]) return false;
    for (int32_t j = other.Next; j < other.Count; j++) {
        if (!other.Keyed[j] || other.Covered[j] || other.Source[j] != b.Source[i]) continue;
        uint16_t behind = static_cast<uint16_t>(b.Seq[i] - other.Seq[j]);
        if (behind != 0 && behind < 0x8000) return true;
    }
    return false;
}

// Marks in `other` the copies of the datagram `i` of `b`, handled now.
void Cover(const Batch& b, int32_t i, Batch* other) {
    if (!b.Keyed[i]) return;
    for (int32_t j = other->Next; j < other->Count; j++)
        if (other->Keyed[j] && other->Source[j] == b.Source[i] && other->Seq[j] == b.Seq[i])
            other->Covered[j] = true;
}

// Handles two nets' batches as one stream: each net's own order kept, and
// the next datagram of the first net waits while the second still holds an
// earlier number of its source (and the other way round), so that a packet
// lost on one net and taken from the other is filed before the later ones.
// When each waits on the other, the first net goes on.
void DispatchMerged(Station* st, Batch* first, Batch* second) {
    while (first->Next < first->Count || second->Next < second->Count) {
        Batch* next = first;
        if (first->Next == first->Count)
            next = second;
        else if (second->Next < second->Count && WaitsOn(*first, *second) &&
                 !WaitsOn(*second, *first))
            next = second;
        Cover(*next, next->Next, next == first ? second : first);
        DispatchNext(st, next);
    }
}

}  // namespace

int32_t ReceivePackets(Station* st, int32_t net) {
    if (!OsReceivesMany(st->Os)) return ReceivePacket(st, net);
    Batch b;
    ReadBatch(st, net, &b);
    while (b.Next < b.Count) DispatchNext(st, &b);
    return b.Count;
}

void ReceivePacketsMerged(Station* st, int32_t first, int32_t second, int32_t read[2]) {
    if (!OsReceivesMany(st->Os)) {
        read[0] = ReceivePacket(st, first);
        read[1] = ReceivePacket(st, second);
        return;
    }
    // Two batches: about 36 KB of the service thread's stack, which on
    // Linux, the one platform that reads many at once, has megabytes.
    Batch batches[2];
    ReadBatch(st, first, &batches[0]);
    ReadBatch(st, second, &batches[1]);
    DispatchMerged(st, &batches[0], &batches[1]);
    read[0] = batches[0].Count;
    read[1] = batches[1].Count;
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
    bool Held;                 // its number is ahead of what its source confirmed
};

// Where a routed packet ended: a queue id, kFiledNowhere, or one of these.
constexpr int32_t kNotForUs = -2;
constexpr int32_t kUntrusted = -3;    // a command from a node this computer does not obey
constexpr int32_t kUnanswered = -4;   // a request over the answer budget
constexpr int32_t kUnconfirmed = -5;  // a command under a number its source has not confirmed
static_assert(kFiledNowhere == -1, "route results");

// Who a datagram's source is to this computer.
enum class SourceKind {
    Other,          // another station's node: bound to its address per net
    Own,            // a node of this computer, from this computer: our echo
    ForeignNotice,  // the other station's "station is repeated" under our node
    Dropped,        // from the wrong sender: dropped, counted
};

// The sender test; changes no binding and no window. A source of this
// computer speaks only from this computer's addresses: from any other,
// another station uses the number (the slot is marked) and its datagram is
// dropped, so that nobody else's numbers reach the window of our own echo.
// The other station's notice that our numbers clash comes from its own
// address under our number: it is let in, apart from our node. Any other
// source must come from the address it is bound to on this net.
SourceKind JudgeSender(Station* st, Arrival* a, int* slotOut) {
    SharedNodeState* sh = st->Shared;
    const PacketHeader& h = a->Packet.Header;
    GuardCounters& guard = sh->Counters.Guards[a->CountNet];
    int slot = FindLocalSlot(sh, h.SourceNode);
    *slotOut = slot;
    a->Own = slot >= 0;
    if (!a->Own) {
        if (SenderMaySpeak(st, a->CountNet, h.SourceNode, a->Sender, a->NowMs))
            return SourceKind::Other;
        guard.WrongSender++;
        return SourceKind::Dropped;
    }
    const uint8_t* netA = sh->NetSockets[0].LocalAddr.Addr;
    const uint8_t* netB = sh->NetSockets[1].LocalAddr.Addr;
    bool known = !IsZeroAddr(netA) || !IsZeroAddr(netB);
    bool ours = SameAddr(a->Sender, netA) || SameAddr(a->Sender, netB);
    if (!known || ours) return SourceKind::Own;
    if (!a->Packet.Type->MarksOwnNode) return SourceKind::ForeignNotice;
    sh->RepeatedFlags[slot] = 1;
    sh->AnyRepeated = 1;
    sh->Counters.ForeignUse[slot]++;
    sh->Counters.ForeignHeardMs[slot] = a->NowMs;
    guard.WrongSender++;
    return SourceKind::Dropped;
}

// Notes what passed both tests: the binding, the source's counters, the
// link's count, our echo's age. A datagram from another station raises
// RecvCount.
void NoteHeard(Station* st, const Arrival& a, SourceKind kind, int slot) {
    SharedNodeState* sh = st->Shared;
    const PacketHeader& h = a.Packet.Header;
    if (kind == SourceKind::Other) NoteBoundSender(st, a.CountNet, h.SourceNode, a.Sender, a.NowMs);
    // What the service thread's pause asks: whether another computer
    // spoke, and how many copies of this computer's sends came (a source
    // that is not a node here still sends from here).
    const uint8_t* netA = sh->NetSockets[0].LocalAddr.Addr;
    const uint8_t* netB = sh->NetSockets[1].LocalAddr.Addr;
    if (!SameAddr(a.Sender, netA) && !SameAddr(a.Sender, netB))
        st->Process->HeardElsewhere++;
    else
        st->Process->HeardHere++;
    if (kind == SourceKind::Own && a.Packet.Type->MarksOwnNode) sh->EchoAges[slot] = 0;
    if (kind != SourceKind::ForeignNotice) {
        SourceCounters& source = sh->Counters.Sources[h.SourceNode];
        source.Received[a.CountNet]++;
        source.HeardMs[a.CountNet] = a.NowMs;
    }
    if (kind != SourceKind::Own) {
        // One writer (this thread), readers in every process.
        uint32_t* count = &sh->NetStatusTable[a.CountNet].RecvCount;
        AtomicStore(count, AtomicLoad(count) + 1u);
    }
}

// The sequence test in the window the datagram belongs to.
SeqVerdict AcceptSequence(Station* st, const Arrival& a, SourceKind kind, int slot) {
    const PacketHeader& h = a.Packet.Header;
    DedupEntry* e = kind == SourceKind::ForeignNotice ? &st->Process->ForeignNotices[slot]
                                                      : &st->Process->DedupTable[h.SourceNode];
    bool otherNetBound = kind == SourceKind::Other &&
                         SourceBoundOn(st, 1 - a.CountNet, h.SourceNode, a.NowMs);
    return AcceptSeq(e, h.Seq, a.CountNet, a.NowMs, otherNetBound);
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
            if (a.Held) return kUnconfirmed;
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

// Charges an answer to the requesting node and address; a refusal is
// counted with its time (and by address, when the address's budget ran out).
bool Budgeted(Station* st, const Arrival& a, AnswerKind kind) {
    AnswerVerdict v =
        ChargeAnswer(st->Process, kind, a.Packet.Header.SourceNode, a.Sender, a.NowMs);
    if (v == AnswerVerdict::Allowed) return true;
    WatchCounters& w = st->Shared->Watch.Nets[a.CountNet];
    if (v == AnswerVerdict::OverAddress) w.UnansweredByAddress++;
    w.UnansweredMs = a.NowMs;
    return false;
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
            if (a.Held) return kUnconfirmed;
            {
                SystemTime t = LoadSystemTime(a.Buffer + kHeaderSize + 2);
                OsSetLocalTime(st->Os, &t);
            }
            return kFiledNowhere;
        case BroadcastRoute::TimeRequest:
            // Only a computer with a node answers; the budget is charged
            // only for a request it would answer.
            if (!HostsAnyNode(st->Shared)) return kFiledNowhere;
            if (!Budgeted(st, a, kAnswerTime)) return kUnanswered;
            ReplyTimeRequest(st);
            return kFiledNowhere;
        case BroadcastRoute::Ping:
            if (!PingForUs(st->Shared, a.Buffer, a.Length)) return kFiledNowhere;
            if (!Budgeted(st, a, kAnswerPing)) return kUnanswered;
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
    // Both tests before anything changes: the sender, then the number.
    int slot = -1;
    SourceKind kind = JudgeSender(st, &a, &slot);
    if (kind == SourceKind::Dropped) return;
    SeqVerdict seq = AcceptSequence(st, a, kind, slot);
    if (seq == SeqVerdict::Stale) {
        WatchCounters& w = st->Shared->Watch.Nets[a.CountNet];
        w.Stale++;
        w.StaleMs = a.NowMs;
        return;
    }
    NoteHeard(st, a, kind, slot);
    a.Held = seq == SeqVerdict::Held;
    const PacketHeader& h = a.Packet.Header;
    // A keep-alive has done its work once its sender is noted: it is for no
    // queue, and its own echo is nobody's packet.
    if (IsKeepAlive(h.DestNode, h.SourceNode, h.PacketType, h.DataLength, buffer + kHeaderSize)) {
        if (seq == SeqVerdict::Copy)
            counts.Repeats++;
        else
            counts.Unfiled++;
        return;
    }
    if (seq == SeqVerdict::Copy) {
        counts.Repeats++;
        return;
    }
    if (kind == SourceKind::ForeignNotice) {
        WatchCounters& w = st->Shared->Watch.Nets[a.CountNet];
        w.OwnNodeNotices++;
        w.OwnNodeNoticeMs = a.NowMs;
    }
    int32_t routed = a.Packet.Header.DestNode != kAllStations ? RouteAddressed(st, a)
                                                              : RouteBroadcast(st, a);
    GuardCounters& guard = st->Shared->Counters.Guards[a.CountNet];
    switch (routed) {
        case kFiledNowhere: counts.Unfiled++; break;
        case kNotForUs: counts.NotForUs++; break;
        case kUntrusted: guard.Untrusted++; break;
        case kUnanswered: guard.Unanswered++; break;
        case kUnconfirmed: {
            WatchCounters& w = st->Shared->Watch.Nets[a.CountNet];
            w.Unconfirmed++;
            w.UnconfirmedMs = a.NowMs;
            break;
        }
        default: counts.Filed[routed]++; break;
    }
}

}  // namespace veltram
