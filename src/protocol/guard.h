// What the receive path believes of a datagram before it acts on it: that
// its source really sent it (the address the source is bound to), that its
// source may set this computer's clock or net type, and that an answer to it
// fits the answer budget.
#pragma once

#include <cstdint>

#include "shared/node_state.h"

namespace veltram {

// A source's binding ends after this long without a datagram from the bound
// address: three keep-alive periods at the default, so that a quiet source
// that loses one or two of them keeps its binding, while a source that
// started again (which takes at least two seconds) on a replaced computer
// is heard from its new address soon after.
constexpr uint32_t kBindingLapseMs = 3000;

// True when `sender` may speak for `source` on `countNet`: the source is
// unbound there, its binding has lapsed, or it is bound to `sender`. Changes
// no binding: NoteBoundSender does, once the datagram has passed the
// sequence test too. False: the datagram is to be dropped; it is counted in
// the binding, and both addresses are named once in the log.
bool SenderMaySpeak(Station* st, int32_t countNet, uint16_t source, const uint8_t sender[4],
                    uint32_t nowMs);
// True while `source` is bound to an address on `net`.
bool SourceBoundOn(const Station* st, int32_t net, uint16_t source, uint32_t nowMs);
// Binds `source` to `sender` on `countNet`, or renews its binding there. A
// binding to another address than the one before is counted and logged.
void NoteBoundSender(Station* st, int32_t countNet, uint16_t source, const uint8_t sender[4],
                     uint32_t nowMs);

// True when this computer obeys a time set or net type set from `node`.
bool TrustedSource(const SharedNodeState* sh, uint16_t node);

// Node_TrustedSources is read by ParseTrustedSources (shared/settings.h).

// The answer budgets: a bucket per requesting node, one per requesting
// address, and one for all, each refilled at its rate up to its burst. An
// operator's tool pinging every 50 ms, after any pings just before, stays
// within the per-requester budget of pings.
constexpr uint16_t kAnswersPerSource[kAnswerKinds] = {2, 20};   // per second, node and address
constexpr uint16_t kAnswerBurstPerSource[kAnswerKinds] = {4, 20};
constexpr uint16_t kAnswersInAll[kAnswerKinds] = {8, 80};
enum class AnswerVerdict { Allowed, OverNode, OverAddress, OverAll };
// Charges one answer of `kind` to `requester` at `sender` when every bucket
// holds one; else charges none and says which was empty.
AnswerVerdict ChargeAnswer(ProcessState* p, AnswerKind kind, uint16_t requester,
                           const uint8_t sender[4], uint32_t nowMs);

}  // namespace veltram
