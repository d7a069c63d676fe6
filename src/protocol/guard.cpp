#include "protocol/guard.h"

#include <cstring>

#include "shared/notice.h"
#include "shared/text.h"

namespace veltram {

bool SenderBound(Station* st, int32_t countNet, uint16_t source, const uint8_t sender[4],
                 uint32_t nowMs) {
    SourceBinding& b = st->Shared->Counters.Bindings[source][countNet];
    bool lapsed = !b.Bound || nowMs - b.HeardMs > kBindingLapseMs;
    if (lapsed || std::memcmp(b.Addr, sender, 4) == 0) {
        if (lapsed) {
            std::memcpy(b.Addr, sender, 4);
            b.Bound = 1;
            b.Named = 0;
        }
        b.HeardMs = nowMs;
        return true;
    }
    b.Refused++;
    std::memcpy(b.RefusedAddr, sender, 4);
    if (!b.Named) {
        b.Named = 1;
        LogLine(st,
                "Node %u on net %c is heard from %u.%u.%u.%u: its datagrams from %u.%u.%u.%u are "
                "dropped",
                source, 'A' + countNet, b.Addr[0], b.Addr[1], b.Addr[2], b.Addr[3], sender[0],
                sender[1], sender[2], sender[3]);
    }
    return false;
}

bool TrustedSource(const SharedNodeState* sh, uint16_t node) {
    if (!sh->Trusted.Set) return true;
    if (node >= kSourceNodes) return false;
    return (sh->Trusted.Nodes[node / 32] >> (node % 32)) & 1u;
}

bool AnswerAllowed(ProcessState* p, AnswerKind kind, uint16_t requester, uint32_t nowMs) {
    AnswerBudget& b = p->Answers[kind];
    if (nowMs - b.SecondMs >= 1000) {
        b.SecondMs = nowMs;
        b.Total = 0;
        std::memset(b.PerSource, 0, sizeof b.PerSource);
    }
    uint8_t& mine = b.PerSource[requester % kSourceNodes];
    if (mine >= kAnswersPerSource[kind] || b.Total >= kAnswersInAll[kind]) return false;
    mine++;
    b.Total++;
    return true;
}

}  // namespace veltram
