// What the receive path believes of a datagram before it acts on it: that
// its source really sent it (the address the source is bound to), that its
// source may set this computer's clock or net type, and that an answer to it
// fits the answer budget.
#pragma once

#include <cstdint>

#include "shared/node_state.h"

namespace veltram {

// A source's binding ends after this long without a datagram from the bound
// address: the repeat test's second, after which the source may have started
// again, possibly on a replaced computer.
constexpr uint32_t kBindingLapseMs = 1000;

// True when `sender` may speak for `source` on `countNet`: the source is
// unbound there (it is bound to `sender` now), its binding has lapsed, or it
// is bound to `sender`. False: the datagram is to be dropped; it is counted
// in the binding, and its address named once in the log.
bool SenderBound(Station* st, int32_t countNet, uint16_t source, const uint8_t sender[4],
                 uint32_t nowMs);

// True when this computer obeys a time set or net type set from `node`.
bool TrustedSource(const SharedNodeState* sh, uint16_t node);

// Node_TrustedSources is read by ParseTrustedSources (shared/settings.h).

// The answer budget: at most kAnswersPerSource answers of a kind per second
// to one requester and kAnswersInAll in all. True when this one may be sent
// (it is counted against the budget).
constexpr uint16_t kAnswersPerSource[kAnswerKinds] = {2, 10};
constexpr uint16_t kAnswersInAll[kAnswerKinds] = {8, 40};
bool AnswerAllowed(ProcessState* p, AnswerKind kind, uint16_t requester, uint32_t nowMs);

}  // namespace veltram
