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
// Whether that owner lives, without taking it off any record.
bool OwnerLives(Station* st, uint64_t owner);
// The owner of the service that runs as this process may believe it: its
// own claim in the owner, else the one that steers the station (never the
// shared record's word alone, which any process of the group can change);
// 0 while none is known.
uint64_t SteeringOwner(Station* st);
// Whether a service runs on this computer now; in the owner's process one
// load and a compare, on every send.
inline bool ServiceRuns(Station* st) {
    if (st->Process->ServiceClaim != 0) return true;
    uint64_t owner = SteeringOwner(st);
    return owner != 0 && OtherOwnerRuns(st, owner);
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
// What steers the station as this process sees it: the owner's own record
// in the owner, else a copy of the object that did not change while it was
// taken. False while this process has no view of it (none made yet, or
// refused); a missing view is looked for again at most every kLivenessMs.
bool ReadSteering(Station* st, StationSteering* out);
// The owner's KeyGeneration as this process sees it: its own record in the
// owner, else one word of the object (0 while there is no view). On every
// sealed send: a load, no copy.
uint32_t SteeringKeyGeneration(Station* st);
// The owner took new keys: the next sealed send of every process reads its own.
void PublishKeyGeneration(Station* st);
// The owner's record, written to the object: after the start with the
// nets' addresses, and with no owner at the stop.
void PublishSteering(Station* st);
// The owner's tick: each shared word that steers the station and differs
// from the owner's record is put back, counted and named in the record.
void RestoreSteeringWords(Station* st);
// This process's view goes (unload).
void CloseSteering(Station* st);
// What the computer shows while no service runs: nets A and B closed
// (State -4, no socket), both links down, nets C and D without sockets.
void ShowServiceDown(SharedNodeState* s);

}  // namespace veltram
