#include "shared/service_owner.h"

#include "shared/os.h"

namespace veltram {

namespace {

// A claim several processes may try at once: a few rounds, then the one
// that won runs it.
constexpr int kClaimRounds = 8;

uint64_t OwnerWord(uint32_t pid, uint32_t stamp) {
    return static_cast<uint64_t>(stamp) << 32 | pid;
}

}  // namespace

// A dead owner is taken off the record here, once, by whichever process
// finds it.
bool OtherOwnerRuns(Station* st, uint64_t owner) {
    Platform* os = st->Os;
    uint32_t pid = static_cast<uint32_t>(owner);
    // Our own id but not our claim: an earlier process that had this id.
    bool gone = pid == OsCurrentProcessId(os) ||
                OsOwnerAlive(os, pid, static_cast<uint32_t>(owner >> 32)) == 0;
    if (!gone) return true;
    if (AtomicCompareExchange(&st->Shared->ServiceOwner, owner, uint64_t{0}))
        ShowServiceDown(st->Shared);
    return false;
}

bool ServiceRunsLately(Station* st) {
    uint64_t owner = AtomicLoad(&st->Shared->ServiceOwner);
    if (owner == 0) return false;
    ProcessState* p = st->Process;
    if (owner == p->ServiceClaim) return true;
    Platform* os = st->Os;
    uint32_t now = OsMonotonicMilliseconds(os);
    if (AtomicLoad(&p->LiveOwner) == owner && now - AtomicLoad(&p->LiveCheckedMs) < kLivenessMs)
        return true;
    if (!OtherOwnerRuns(st, owner)) return false;
    AtomicStore(&p->LiveCheckedMs, now);
    AtomicStore(&p->LiveOwner, owner);
    return true;
}

void ShowServiceDown(SharedNodeState* s) {
    for (int net = 0; net < kNetCount; net++) {
        AtomicStore(&s->NetSockets[net].State, kStateClosed);
        AtomicStore(&s->NetSockets[net].Socket, kNoSocket);
        AtomicStore(&s->NetStatusTable[net].LinkState, kLinkDown);
    }
    AtomicStore(&s->ExtraSockets[0], kNoSocket);
    AtomicStore(&s->ExtraSockets[1], kNoSocket);
}

bool ClaimService(Station* st) {
    SharedNodeState* s = st->Shared;
    Platform* os = st->Os;
    uint64_t owner = AtomicLoad(&s->ServiceOwner);
    for (int round = 0; round < kClaimRounds; round++) {
        if (owner != 0 && (owner == st->Process->ServiceClaim || OtherOwnerRuns(st, owner)))
            return false;
        // The mark comes first: where the system lets only one living
        // process hold it, nobody else can claim meanwhile, and a process
        // that finds it held knows the service is being started.
        uint32_t stamp = 0;
        if (OsOwnerMarkTake(os, &stamp) == 0) return false;
        uint64_t mine = OwnerWord(OsCurrentProcessId(os), stamp);
        if (AtomicCompareExchange(&s->ServiceOwner, owner, mine)) {
            // Every process's own send sockets are opened anew for it.
            AtomicFetchAdd(&s->ServiceGeneration, 1u);
            st->Process->ServiceClaim = mine;
            return true;
        }
        OsOwnerMarkRelease(os);
        owner = AtomicLoad(&s->ServiceOwner);
    }
    return false;
}

void ReleaseService(Station* st) {
    ProcessState* p = st->Process;
    if (p->ServiceClaim == 0) return;
    SharedNodeState* s = st->Shared;
    if (AtomicCompareExchange(&s->ServiceOwner, p->ServiceClaim, uint64_t{0})) ShowServiceDown(s);
    p->ServiceClaim = 0;
    p->IsOwner = 0;
    OsOwnerMarkRelease(st->Os);
}

}  // namespace veltram
