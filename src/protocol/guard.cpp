#include "protocol/guard.h"

#include <cstring>

#include "shared/notice.h"
#include "shared/text.h"

namespace veltram {

namespace {

bool Lapsed(const SourceBinding& b, uint32_t nowMs) {
    return !b.Bound || nowMs - b.HeardMs > kBindingLapseMs;
}

}  // namespace

bool SenderMaySpeak(Station* st, int32_t countNet, uint16_t source, const uint8_t sender[4],
                    uint32_t nowMs) {
    SourceBinding& b = st->Shared->Counters.Bindings[source][countNet];
    if (std::memcmp(b.Addr, sender, 4) == 0) return true;
    // A lapsed binding takes a new address only from a source silent on
    // both nets: a replaced computer. One still heard on the other net has
    // not gone, and the new address on this net is another host's.
    if (Lapsed(b, nowMs) &&
        (!b.Bound || Lapsed(st->Shared->Counters.Bindings[source][1 - countNet], nowMs)))
        return true;
    b.Refused++;
    std::memcpy(b.RefusedAddr, sender, 4);
    st->Shared->Watch.Sources[source][countNet].RefusedMs = nowMs;
    if (!b.Named) {
        b.Named = 1;
        // Either may be the impostor: the first heard is only the one bound.
        LogLine(st,
                "Node %u on net %c is heard from two addresses, %u.%u.%u.%u and %u.%u.%u.%u: "
                "one of them is not node %u; it stays bound to %u.%u.%u.%u and the datagrams "
                "from %u.%u.%u.%u are dropped",
                source, 'A' + countNet, b.Addr[0], b.Addr[1], b.Addr[2], b.Addr[3], sender[0],
                sender[1], sender[2], sender[3], source, b.Addr[0], b.Addr[1], b.Addr[2],
                b.Addr[3], sender[0], sender[1], sender[2], sender[3]);
    }
    return false;
}

bool SourceBoundOn(const Station* st, int32_t net, uint16_t source, uint32_t nowMs) {
    return !Lapsed(st->Shared->Counters.Bindings[source][net], nowMs);
}

void NoteBoundSender(Station* st, int32_t countNet, uint16_t source, const uint8_t sender[4],
                     uint32_t nowMs) {
    SourceBinding& b = st->Shared->Counters.Bindings[source][countNet];
    if (Lapsed(b, nowMs)) {
        // Bound before, to another address: a replaced computer, or a host
        // that took the number while the source was silent.
        if (b.Bound && std::memcmp(b.Addr, sender, 4) != 0) {
            SourceWatch& w = st->Shared->Watch.Sources[source][countNet];
            std::memcpy(w.PrevAddr, b.Addr, 4);
            w.Rebound++;
            w.ReboundMs = nowMs;
            LogLine(st,
                    "Node %u on net %c is heard from %u.%u.%u.%u after %u s of silence from "
                    "%u.%u.%u.%u: bound to the new address",
                    source, 'A' + countNet, sender[0], sender[1], sender[2], sender[3],
                    kBindingLapseMs / 1000, b.Addr[0], b.Addr[1], b.Addr[2], b.Addr[3]);
        }
        std::memcpy(b.Addr, sender, 4);
        b.Bound = 1;
        b.Named = 0;
    }
    b.HeardMs = nowMs;
}

bool TrustedSource(const SharedNodeState* sh, uint16_t node) {
    if (!sh->Trusted.Set) return true;
    if (node >= kSourceNodes) return false;
    return (sh->Trusted.Nodes[node / 32] >> (node % 32)) & 1u;
}

namespace {

// Fills the bucket for the time since it was last filled, up to `burst`
// answers; true when it holds one, which is then taken.
bool TakeAnswer(AnswerBucket* b, uint32_t rate, uint32_t burst, uint32_t nowMs, bool take) {
    uint32_t full = burst * 1000u;
    if (!b->Used) {
        b->Used = 1;
        b->MilliAnswers = full;
        b->FilledMs = nowMs;
    }
    uint32_t elapsed = nowMs - b->FilledMs;
    // Past a full refill the product could overflow: the bucket is full.
    uint32_t added = elapsed >= burst * 1000u / (rate ? rate : 1) + 1 ? full : elapsed * rate;
    b->MilliAnswers = full - b->MilliAnswers <= added ? full : b->MilliAnswers + added;
    b->FilledMs = nowMs;
    if (b->MilliAnswers < 1000u) return false;
    if (take) b->MilliAnswers -= 1000u;
    return true;
}

AnswerBucket* AddressBucketFor(AnswerBudget* budget, const uint8_t sender[4]) {
    for (AddressBucket& a : budget->PerAddress)
        if (std::memcmp(a.Addr, sender, 4) == 0 && a.Bucket.Used) return &a.Bucket;
    // A free slot, else the one filled longest ago gives way.
    AddressBucket* oldest = &budget->PerAddress[0];
    for (AddressBucket& a : budget->PerAddress) {
        if (!a.Bucket.Used) {
            oldest = &a;
            break;
        }
        if (static_cast<int32_t>(a.Bucket.FilledMs - oldest->Bucket.FilledMs) < 0) oldest = &a;
    }
    std::memcpy(oldest->Addr, sender, 4);
    oldest->Bucket = AnswerBucket{};
    return &oldest->Bucket;
}

}  // namespace

AnswerVerdict ChargeAnswer(ProcessState* p, AnswerKind kind, uint16_t requester,
                           const uint8_t sender[4], uint32_t nowMs) {
    AnswerBudget& b = p->Answers[kind];
    AnswerBucket* node = &b.PerSource[requester % kSourceNodes];
    AnswerBucket* addr = AddressBucketFor(&b, sender);
    const uint32_t rate = kAnswersPerSource[kind], burst = kAnswerBurstPerSource[kind];
    const uint32_t all = kAnswersInAll[kind];
    // Looked at first, taken only when all three hold one: a refused
    // request costs no other bucket anything.
    // Looking fills the address's bucket, which then holds its slot.
    bool addrHolds = TakeAnswer(addr, rate, burst, nowMs, false);
    if (!TakeAnswer(node, rate, burst, nowMs, false)) return AnswerVerdict::OverNode;
    if (!addrHolds) return AnswerVerdict::OverAddress;
    if (!TakeAnswer(&b.All, all, all, nowMs, false)) return AnswerVerdict::OverAll;
    TakeAnswer(node, rate, burst, nowMs, true);
    TakeAnswer(addr, rate, burst, nowMs, true);
    TakeAnswer(&b.All, all, all, nowMs, true);
    return AnswerVerdict::Allowed;
}

}  // namespace veltram
