// Who runs the service: the claim that makes a process the owner, whether
// that owner still lives, and what the computer shows once it has gone.
#pragma once

#include <cstdint>

#include "shared/node_state.h"

namespace veltram {

// Makes this process the one that runs the service, when none runs: after
// the first start, after a stop, or when the owner has ended without one.
// True when it did; false while a living process runs (or is starting) it.
bool ClaimService(Station* st);
// Whether the service recorded as `owner` (nonzero, not this process's)
// still runs. An owner found dead is taken off the record (ShowServiceDown),
// so the next look costs nothing.
bool OtherOwnerRuns(Station* st, uint64_t owner);
// Whether a service runs on this computer now; in the owner's process one
// load and a compare, on every send.
inline bool ServiceRuns(Station* st) {
    uint64_t owner = AtomicLoad(&st->Shared->ServiceOwner);
    if (owner == 0) return false;
    return owner == st->Process->ServiceClaim || OtherOwnerRuns(st, owner);
}
// How long a send believes that another process's service runs before it
// asks the system again.
constexpr uint32_t kLivenessMs = 100;
// ServiceRuns for the send path: another process's service found running
// is believed for kLivenessMs, so a send asks the system at most that
// often. A send may therefore go out up to kLivenessMs after the owner
// died; what it puts on the wire is still a correct datagram.
bool ServiceRunsLately(Station* st);
// This process gives the service up (a stop, or its unload): nobody owns
// it any more and its mark goes.
void ReleaseService(Station* st);
// What the computer shows while no service runs: nets A and B closed
// (State -4, no socket), both links down, nets C and D without sockets.
void ShowServiceDown(SharedNodeState* s);

}  // namespace veltram
