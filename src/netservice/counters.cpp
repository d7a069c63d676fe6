// The counters record: what the service thread counts in the shared state,
// with the state around it, copied for a caller in any process.
#include "netservice/counters.h"

#include <cstddef>
#include <cstring>

#include "protocol/guard.h"
#include "shared/os.h"
#include "shared/reason.h"
#include "shared/service_owner.h"
#include "veltram.h"

// The record is the same 9808 bytes on both targets.
static_assert(sizeof(VeltramCounters) == 5508 + 64 + 4096 + 124 + 16, "VeltramCounters layout");
// 5508 + 64 + 4096 + 124 is 9792, so the 16 bytes of version 7 begin right where version 6 ends.
static_assert(offsetof(VeltramCounters, AuthKeyReloads) == 9792, "version 7 after every older field");
// The counter table uses these sizes as strides from one net or source to the next, and callers in
// other builds step by the same numbers. Growing one of these structs would move every element
// after the first.
static_assert(sizeof(VeltramSourceCounters) == 16 && sizeof(VeltramNetCounters) == 32 &&
                  sizeof(VeltramGuardCounters) == 20 && sizeof(VeltramSourceBinding) == 24 &&
                  sizeof(VeltramGuardWatch) == 32 && sizeof(VeltramSourceWatch) == 32,
              "VeltramCounters layout");
// Size can only shorten the record at its end, so a caller built with an older header finds its
// fields by these offsets. New fields therefore go after the last one.
static_assert(offsetof(VeltramCounters, Guards) == 2192 + 176 &&
                  offsetof(VeltramCounters, Restored) == 5500 && offsetof(VeltramCounters, Watch) == 5508,
              "older fields stay where they were");

// FillWatch hands the mask of restored words out as it stands, without translating bits, so both
// sets of constants must agree.
static_assert(veltram::kSteerOwner == VELTRAM_RESTORED_OWNER &&
                  veltram::kSteerBroadcastA == VELTRAM_RESTORED_BROADCAST_A &&
                  veltram::kSteerBroadcastB == VELTRAM_RESTORED_BROADCAST_B &&
                  veltram::kSteerLocalA == VELTRAM_RESTORED_ADDRESS_A &&
                  veltram::kSteerLocalB == VELTRAM_RESTORED_ADDRESS_B &&
                  veltram::kSteerBasePort == VELTRAM_RESTORED_BASE_PORT,
              "the restored words' bits are the header's");

namespace veltram {

namespace {

// Milliseconds since `then` on the shared monotonic clock, kept positive.
int32_t AgeMs(uint32_t now, uint32_t then) {
    // Unsigned subtraction stays right when the clock wraps: from 0xFFFFFFF0 to 0x10 gives 32.
    uint32_t age = now - then;
    // Ages that do not fit an int32_t, from about 24.9 days on, stay at the largest value instead
    // of turning negative.
    return age > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(age);
}

}  // namespace

namespace {

// Version 1: the nodes, the ports and modes, the queues, the nets and the sources.
void FillVersion1(Station* st, uint32_t now, VeltramCounters& r) {
    const SharedNodeState* s = st->Shared;
    const ServiceCounters& c = s->Counters;
    r.BasePort = static_cast<uint16_t>(s->BasePort);
    r.SingleComputer = s->SingleComputer != 0;
    r.RtdbReceiveMode = AtomicLoad(&s->RtdbReceiveMode) != 0;
    r.IsVmbNode = s->IsVmbNode == 1;
    // The shared counters and the public record are separate types, so the values are copied field
    // by field and the shared layout can change without moving the record's.
    for (int q = 0; q < kQueueCount; q++) r.Entries[q] = c.Entries[q];
    for (int n = 0; n < kNetCount; n++) {
        const NetCounters& from = c.Nets[n];
        VeltramNetCounters& to = r.Nets[n];
        to.Invalid = from.Invalid;
        to.Repeats = from.Repeats;
        to.NotForUs = from.NotForUs;
        for (int q = 0; q < kQueueCount; q++) to.Filed[q] = from.Filed[q];
        to.Unfiled = from.Unfiled;
    }
    for (int src = 0; src < kSourceNodes; src++)
        for (int n = 0; n < kNetCount; n++) {
            const SourceCounters& from = c.Sources[src];
            // The stamp counts only once something was received. A stamp of 0 is also a possible
            // clock value, so the count decides between an age and VELTRAM_NEVER_HEARD.
            r.Sources[src].Received[n] = from.Received[n];
            r.Sources[src].HeardAgeMs[n] =
                from.Received[n] ? AgeMs(now, from.HeardMs[n]) : VELTRAM_NEVER_HEARD;
        }
}

// Versions 2 and 3: what went out on no wire, foreign use, keep-alives, masks, the ticks.
void FillVersion2(Station* st, uint32_t now, VeltramCounters& r) {
    const SharedNodeState* s = st->Shared;
    const ServiceCounters& c = s->Counters;
    for (int n = 0; n < kNetCount; n++) {
        r.NotSentLinkDown[n] = AtomicLoad(&c.NotSentLinkDown[n]);
        r.NotSentSocket[n] = AtomicLoad(&c.NotSentSocket[n]);
        r.KeepAlivesSent[n] = AtomicLoad(&c.KeepAlivesSent[n]);
    }
    for (int i = 0; i < kLocalNodeSlots; i++) {
        // Slot i here belongs to the node in LocalNodes[i], which FillNetCounters has filled
        // before; the node number is not repeated.
        r.ForeignUse[i] = c.ForeignUse[i];
        r.ForeignAgeMs[i] = c.ForeignUse[i] ? AgeMs(now, c.ForeignHeardMs[i]) : VELTRAM_NEVER_HEARD;
    }
    r.KeepAliveMs = AtomicLoad(&c.KeepAliveMs);
    // Relies on NetState being set in `r` already. For a net that is not usable, the mask and the
    // broadcast address stay zero instead of showing values of an earlier start.
    for (int n = 0; n < kNetCount; n++)
        if (r.NetState[n] == kStateUsable) {
            std::memcpy(r.NetMask[n], c.NetMasks[n], 4);
            std::memcpy(r.Broadcast[n], s->NetSockets[n].BroadcastAddr.Addr, 4);
        }
    r.Ticks = AtomicLoad(&c.Ticks);
}

// Version 4: what the guards dropped, the trusted nodes, the bindings.
void FillGuards(Station* st, uint32_t now, VeltramCounters& r) {
    const SharedNodeState* s = st->Shared;
    const ServiceCounters& c = s->Counters;
    for (int n = 0; n < kNetCount; n++) {
        const GuardCounters& from = c.Guards[n];
        VeltramGuardCounters& to = r.Guards[n];
        to.WrongSender = from.WrongSender;
        to.Untrusted = from.Untrusted;
        to.Unanswered = from.Unanswered;
        to.Empty = from.Empty;
        to.OverLong = from.OverLong;
    }
    r.TrustedSet = s->Trusted.Set != 0;
    // One bit for each source node, 32 to a word. Without a list the words are given as 0 whatever
    // the shared state holds, so a reader needs TrustedSet to tell an empty list from none.
    for (int w = 0; w < kSourceNodes / 32; w++)
        r.TrustedSources[w] = s->Trusted.Set ? s->Trusted.Nodes[w] : 0;
    for (int src = 0; src < kSourceNodes; src++)
        for (int n = 0; n < kNetCount; n++) {
            const SourceBinding& from = c.Bindings[src][n];
            VeltramSourceBinding& to = r.Bindings[src];
            // A binding not heard from for longer than kBindingLapseMs has lapsed, and its address
            // stays 0.0.0.0. The refusals below are copied all the same, since they are a count
            // and not a present state.
            if (from.Bound && now - from.HeardMs <= kBindingLapseMs) std::memcpy(to.Addr[n], from.Addr, 4);
            std::memcpy(to.RefusedAddr[n], from.RefusedAddr, 4);
            to.Refused[n] = from.Refused;
        }
}

// Version 5: the words put back, what the guards saw, the sources' new addresses.
void FillWatch(Station* st, uint32_t now, VeltramCounters& r) {
    const SharedNodeState* s = st->Shared;
    const ServiceCounters& c = s->Counters;
    // Counted where only the station's user can write.
    StationSteering steering;
    // If the steering words cannot be read or name no owner, both fields keep the 0 they were
    // cleared to.
    if (ReadSteering(st, &steering) && steering.Owner != 0) {
        r.Restored = steering.Restored;
        r.RestoredWords = steering.RestoredAllWords;
    }
    for (int n = 0; n < kNetCount; n++) {
        const WatchCounters& from = s->Watch.Nets[n];
        VeltramGuardWatch& to = r.Watch[n];
        to.Stale = from.Stale;
        to.StaleAgeMs = from.Stale ? AgeMs(now, from.StaleMs) : VELTRAM_NEVER_HEARD;
        to.Unconfirmed = from.Unconfirmed;
        to.UnconfirmedAgeMs = from.Unconfirmed ? AgeMs(now, from.UnconfirmedMs) : VELTRAM_NEVER_HEARD;
        to.OwnNodeNotices = from.OwnNodeNotices;
        to.OwnNodeNoticeAgeMs =
            from.OwnNodeNotices ? AgeMs(now, from.OwnNodeNoticeMs) : VELTRAM_NEVER_HEARD;
        to.UnansweredByAddress = from.UnansweredByAddress;
        // The stamp lies in the watch block, but the count that makes it valid is the guards'
        // total of unanswered requests, not UnansweredByAddress beside it. The age can therefore
        // be set while UnansweredByAddress is 0.
        to.UnansweredAgeMs = c.Guards[n].Unanswered ? AgeMs(now, from.UnansweredMs) : VELTRAM_NEVER_HEARD;
    }
    for (int src = 0; src < kSourceNodes; src++)
        for (int n = 0; n < kNetCount; n++) {
            const SourceWatch& from = s->Watch.Sources[src][n];
            VeltramSourceWatch& to = r.SourceWatch[src];
            std::memcpy(to.PrevAddr[n], from.PrevAddr, 4);
            to.Rebound[n] = from.Rebound;
            to.ReboundAgeMs[n] = from.Rebound ? AgeMs(now, from.ReboundMs) : VELTRAM_NEVER_HEARD;
            // Split in the same way: the refusals are counted in the binding, their time is kept
            // in the watch block.
            to.RefusedAgeMs[n] =
                c.Bindings[src][n].Refused ? AgeMs(now, from.RefusedMs) : VELTRAM_NEVER_HEARD;
        }
}

// Version 6: the authenticated plant.
void FillAuth(Station* st, uint32_t now, VeltramCounters& r) {
    const SharedNodeState* s = st->Shared;
    const AuthShared& a = s->Auth;
    r.AuthMode = AtomicLoad(&a.Mode);
    r.AuthRun = AtomicLoad(&a.Run);
    // Read once, so the loop's limit cannot change while it runs. The loop is also held to
    // kAuthKeysPerSet, so a larger count in the shared block does not run past the arrays.
    uint32_t keys = AtomicLoad(&a.KeyCount);
    for (uint32_t i = 0; i < kAuthKeysPerSet && i < keys; i++) {
        r.AuthKeyIds[i] = a.KeyIds[i];
        r.AuthKeyKinds[i] = a.KeyKinds[i];
    }
    // Both key ids share one word, the data key in the low byte and the control key in the next:
    // 0x0201 gives data 1 and control 2.
    r.AuthSignData = static_cast<uint8_t>(a.SignIds);
    r.AuthSignControl = static_cast<uint8_t>(a.SignIds >> 8);
    for (int n = 0; n < kNetCount; n++) {
        const AuthCounters& from = a.Drops[n];
        VeltramAuthCounters& to = r.Auth[n];
        to.Accepted = from.Accepted;
        to.Plain = from.Plain;
        to.UnknownKey = from.UnknownKey;
        to.BadMac = from.BadMac;
        to.Replayed = from.Replayed;
        to.OldRun = from.OldRun;
        to.NotControl = from.NotControl;
    }
    // A flag of its own tells whether a drop was seen, because the stamp may rightly be 0.
    for (int n = 0; n < kNetCount; n++)
        r.AuthDropAgeMs[n] =
            AtomicLoad(&a.DropSeen[n]) ? AgeMs(now, AtomicLoad(&a.LastDropMs[n])) : VELTRAM_NEVER_HEARD;
    for (int w = 0; w < 4; w++) {
        r.AuthSealedFrom[w] = AtomicLoad(&a.SealedFrom[w]);
        r.AuthPlainFrom[w] = AtomicLoad(&a.PlainFrom[w]);
    }
    // Version 7.
    r.AuthKeyReloads = AtomicLoad(&a.KeyReloads);
    r.AuthKeyRefusals = AtomicLoad(&a.KeyRefusals);
    r.AuthKeyRefusedNow = AtomicLoad(&a.KeyRefusedNow);
}

}  // namespace

int32_t FillNetCounters(Station* st, VeltramCounters* counters) {
    if (!counters) return VELTRAM_E_ARGUMENT;
    // Size works both ways: on entry the bytes the caller has room for, on return the bytes
    // filled. It must be set before the call.
    uint32_t room = counters->Size;
    if (room < 2 * sizeof(uint32_t)) return VELTRAM_E_RECORD_SIZE;

    // An owner that ended without a stop runs no service any more: the
    // same look as GetNetStatus's takes it off the record first.
    ServiceRuns(st);
    const SharedNodeState* s = st->Shared;
    const ServiceCounters& c = s->Counters;
    // One reading of the clock serves all ages and the uptime, so they can be compared with each
    // other.
    uint32_t now = OsMonotonicMilliseconds(st->Os);
    VeltramCounters r;
    // Clearing the whole record gives 0 to whatever the fill steps leave out. The caller's record
    // stays as it was until the copy at the end.
    std::memset(&r, 0, sizeof r);
    r.Version = VELTRAM_COUNTERS_VERSION;
    bool started = AtomicLoad(&s->ServiceStarted) != 0;
    for (int n = 0; n < kNetCount; n++) {
        r.NetState[n] = AtomicLoad(&s->NetSockets[n].State);
        // The service counts as running when it has started and at least one net is usable; a
        // single failed net does not clear it.
        if (r.NetState[n] == kStateUsable && started) r.Running = 1;
    }
    // Left at 0 when nothing runs, as the start time would then belong to an earlier run.
    if (r.Running) r.UpSeconds = (now - c.StartedMs) / 1000;
    for (int i = 0; i < kLocalNodeSlots; i++) r.LocalNodes[i] = AtomicLoad(&s->LocalNodeTable[i]);
    FillVersion1(st, now, r);
    FillVersion2(st, now, r);
    FillGuards(st, now, r);
    FillWatch(st, now, r);
    FillAuth(st, now, r);
    // A caller with Size 2368 gets everything before Guards and Size 2368 back, and CounterFilled
    // then leaves the later rows out. A caller with 20000 gets 9808. Version still names the
    // library's version, so Size decides which fields are there.
    uint32_t filled = room < sizeof r ? room : static_cast<uint32_t>(sizeof r);
    r.Size = filled;
    std::memcpy(counters, &r, filled);
    return 0;
}

uint16_t GetNetCounters(Station* st, VeltramCounters* counters) {
    return DoneResult(FillNetCounters(st, counters));
}

}  // namespace veltram
