#include "shared/service_owner.h"

#include <cstring>

#include "shared/os.h"

namespace veltram {

namespace {

// A claim several processes may try at once: a few rounds, then the one
// that won runs it.
constexpr int kClaimRounds = 8;

uint64_t OwnerWord(uint32_t pid, uint32_t stamp) {
    return static_cast<uint64_t>(stamp) << 32 | pid;
}

constexpr uint32_t kSteeringWords = sizeof(StationSteering) / 4;
static_assert(sizeof(StationSteering) % 8 == 0, "the record is copied a word at a time");
// A copy that keeps changing under the reader is given up after this many.
constexpr int kSteeringCopyRounds = 4;

// Word by word, each word whole: the owner may write while it is copied.
void CopyWords(uint32_t* to, const uint32_t* from) {
    for (uint32_t i = 0; i < kSteeringWords; i++)
        to[i] = __atomic_load_n(from + i, __ATOMIC_RELAXED);
}

// This process's view, opened at the first need and, while there is none,
// looked for again at most every kLivenessMs.
StationSteering* SteeringView(Station* st) {
    ProcessState* p = st->Process;
    if (p->Steering) return p->Steering;
    uint32_t now = OsMonotonicMilliseconds(st->Os);
    if (p->SteeringTriedMs != 0 && now - p->SteeringTriedMs < kLivenessMs) return nullptr;
    p->SteeringTriedMs = now | 1u;
    RegionMap map{};
    if (OsSteeringOpen(st->Os, sizeof(StationSteering), 0, &map) != kRegionOk) return nullptr;
    if (!map.View || map.Length < sizeof(StationSteering)) {
        OsRegionClose(st->Os, &map);
        return nullptr;
    }
    p->SteeringMap = map;
    p->Steering = reinterpret_cast<StationSteering*>(map.View);
    return p->Steering;
}

// The owner's view, to write: opened anew for it (a view to read is no use).
StationSteering* OwnerSteeringView(Station* st) {
    ProcessState* p = st->Process;
    if (p->Steering && !p->SteeringWritable) CloseSteering(st);
    if (p->Steering) return p->Steering;
    RegionMap map{};
    if (OsSteeringOpen(st->Os, sizeof(StationSteering), 1, &map) != kRegionOk) return nullptr;
    if (!map.View || map.Length < sizeof(StationSteering)) {
        OsRegionClose(st->Os, &map);
        return nullptr;
    }
    p->SteeringWritable = 1;
    p->SteeringMap = map;
    p->Steering = reinterpret_cast<StationSteering*>(map.View);
    return p->Steering;
}

void WriteSteering(Station* st, const StationSteering& record) {
    StationSteering* view = OwnerSteeringView(st);
    if (!view) return;
    uint32_t* to = reinterpret_cast<uint32_t*>(view);
    const uint32_t* from = reinterpret_cast<const uint32_t*>(&record);
    uint32_t writes = __atomic_load_n(&view->Writes, __ATOMIC_RELAXED);
    __atomic_store_n(&view->Writes, writes | 1u, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    for (uint32_t i = 1; i < kSteeringWords; i++) __atomic_store_n(to + i, from[i], __ATOMIC_RELAXED);
    __atomic_store_n(&view->Writes, (writes | 1u) + 1, __ATOMIC_RELEASE);
}

bool SameAddress(const SockAddrIn& a, const SockAddrIn& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

bool ReadSteering(Station* st, StationSteering* out) {
    ProcessState* p = st->Process;
    if (p->ServiceClaim != 0) {
        // The service thread counts in it meanwhile, a word at a time.
        CopyWords(reinterpret_cast<uint32_t*>(out), reinterpret_cast<const uint32_t*>(&p->OwnSteering));
        return true;
    }
    const StationSteering* view = SteeringView(st);
    if (!view) return false;
    for (int round = 0; round < kSteeringCopyRounds; round++) {
        uint32_t before = __atomic_load_n(&view->Writes, __ATOMIC_ACQUIRE);
        if (before & 1u) continue;
        CopyWords(reinterpret_cast<uint32_t*>(out), reinterpret_cast<const uint32_t*>(view));
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&view->Writes, __ATOMIC_RELAXED) == before) return true;
    }
    return false;
}

uint64_t SteeringOwner(Station* st) {
    if (st->Process->ServiceClaim != 0) return st->Process->ServiceClaim;
    StationSteering steering;
    return ReadSteering(st, &steering) ? steering.Owner : 0;
}

uint32_t SteeringKeyGeneration(Station* st) {
    ProcessState* p = st->Process;
    if (p->ServiceClaim != 0) return __atomic_load_n(&p->OwnSteering.KeyGeneration, __ATOMIC_ACQUIRE);
    const StationSteering* view = SteeringView(st);
    return view ? __atomic_load_n(&view->KeyGeneration, __ATOMIC_ACQUIRE) : 0;
}

void PublishKeyGeneration(Station* st) {
    ProcessState* p = st->Process;
    if (p->ServiceClaim == 0) return;
    __atomic_store_n(&p->OwnSteering.KeyGeneration, p->OwnSteering.KeyGeneration + 1,
                     __ATOMIC_RELEASE);
    PublishSteering(st);
}

void PublishSteering(Station* st) {
    ProcessState* p = st->Process;
    WriteSteering(st, p->OwnSteering);
}

void RestoreSteeringWords(Station* st) {
    ProcessState* p = st->Process;
    if (p->ServiceClaim == 0 || AtomicLoad(&p->SteeringReady) == 0) return;
    SharedNodeState* s = st->Shared;
    StationSteering& own = p->OwnSteering;
    uint32_t found = 0;
    if (AtomicLoad(&s->ServiceOwner) != p->ServiceClaim) {
        AtomicStore(&s->ServiceOwner, p->ServiceClaim);
        found |= kSteerOwner;
    }
    if (s->BasePort != own.BasePort) {
        s->BasePort = own.BasePort;
        found |= kSteerBasePort;
    }
    for (int net = 0; net < kNetCount; net++) {
        if (own.State[net] != kStateUsable) continue;
        NetSocket& ns = s->NetSockets[net];
        if (!SameAddress(ns.BroadcastAddr, own.BroadcastAddr[net])) {
            ns.BroadcastAddr = own.BroadcastAddr[net];
            found |= net == 0 ? kSteerBroadcastA : kSteerBroadcastB;
        }
        if (!SameAddress(ns.LocalAddr, own.LocalAddr[net])) {
            ns.LocalAddr = own.LocalAddr[net];
            found |= net == 0 ? kSteerLocalA : kSteerLocalB;
        }
    }
    if (found == 0) return;
    // Other threads of this process copy the record meanwhile, a word at a time.
    __atomic_store_n(&own.Restored, own.Restored + 1, __ATOMIC_RELAXED);
    __atomic_store_n(&own.RestoredWords, found, __ATOMIC_RELAXED);
    __atomic_store_n(&own.RestoredAllWords, own.RestoredAllWords | found, __ATOMIC_RELAXED);
    PublishSteering(st);
}

void CloseSteering(Station* st) {
    ProcessState* p = st->Process;
    if (p->Steering) OsRegionClose(st->Os, &p->SteeringMap);
    p->Steering = nullptr;
    p->SteeringWritable = 0;
    p->SteeringMap = RegionMap{};
}

// A dead owner is taken off the record here, once, by whichever process
// finds it.
bool OwnerLives(Station* st, uint64_t owner) {
    Platform* os = st->Os;
    uint32_t pid = static_cast<uint32_t>(owner);
    // Our own id but not our claim: an earlier process that had this id.
    return pid != OsCurrentProcessId(os) &&
           OsOwnerAlive(os, pid, static_cast<uint32_t>(owner >> 32)) != 0;
}

bool OtherOwnerRuns(Station* st, uint64_t owner) {
    if (OwnerLives(st, owner)) return true;
    if (AtomicCompareExchange(&st->Shared->ServiceOwner, owner, uint64_t{0}))
        ShowServiceDown(st->Shared);
    return false;
}

bool ServiceRunsLately(Station* st) {
    ProcessState* p = st->Process;
    if (p->ServiceClaim != 0) return true;
    uint64_t owner = SteeringOwner(st);
    if (owner == 0) return false;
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
    if (st->Process->ServiceClaim != 0) return false;
    // The owner the steering object names is asked too: a shared word set
    // to 0 by another process makes no second service.
    uint64_t steering = SteeringOwner(st);
    if (steering != 0 && OwnerLives(st, steering)) return false;
    uint64_t owner = AtomicLoad(&s->ServiceOwner);
    for (int round = 0; round < kClaimRounds; round++) {
        if (owner != 0 && OtherOwnerRuns(st, owner)) return false;
        // The mark comes first: where the system lets only one living
        // process hold it, nobody else can claim meanwhile, and a process
        // that finds it held knows the service is being started.
        uint32_t stamp = 0;
        if (OsOwnerMarkTake(os, &stamp) == 0) return false;
        uint64_t mine = OwnerWord(OsCurrentProcessId(os), stamp);
        if (AtomicCompareExchange(&s->ServiceOwner, owner, mine)) {
            // Every process's own send sockets are opened anew for it.
            AtomicFetchAdd(&s->ServiceGeneration, 1u);
            ProcessState* p = st->Process;
            p->ServiceClaim = mine;
            // The record starts with the owner alone; the start adds the
            // nets' addresses once they are set.
            p->OwnSteering = StationSteering{};
            p->OwnSteering.Owner = mine;
            p->OwnSteering.Generation = AtomicLoad(&s->ServiceGeneration);
            p->OwnSteering.BasePort = s->BasePort;
            for (int net = 0; net < kNetCount; net++) p->OwnSteering.State[net] = kStateNotStarted;
            PublishSteering(st);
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
    // Readers find no owner: what they saw steers nothing any more.
    AtomicStore(&p->SteeringReady, 0);
    p->OwnSteering.Owner = 0;
    for (int net = 0; net < kNetCount; net++) p->OwnSteering.State[net] = kStateClosed;
    PublishSteering(st);
    p->ServiceClaim = 0;
    p->IsOwner = 0;
    OsOwnerMarkRelease(st->Os);
}

}  // namespace veltram
