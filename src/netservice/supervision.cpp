// The service thread's events: socket reads and closes, and the one-second
// supervision tick. The platforms' event loops only deliver them; every
// decision is made here.
#include "netservice/supervision.h"

#include <cstddef>
#include <cstring>

#include "protocol/auth.h"
#include "protocol/receive.h"
#include "protocol/services.h"
#include "shared/os.h"
#include "shared/reason.h"
#include "shared/service_owner.h"

namespace veltram {

namespace {

// Ticks without new traffic after which a link counts as down.
constexpr int32_t kLinkDownTicks = 2;
// An echo age at which this computer no longer counts as sending for a node.
constexpr uint16_t kEchoAgeLimit = 5;
// How much earlier than its period a keep-alive may go, at a tick.
constexpr uint32_t kTickSlackMs = 250;
// Ticks between two checks of the station-repeated marks.
constexpr int32_t kRepeatedCheckTicks = 10;

// Each net gets a keep-alive once a period, on a schedule that nothing
// else this computer sends moves: the other stations' supervision sees this
// one, and its binding there holds, however the answers and messages fall.
void SendKeepAlives(Station* st) {
    SharedNodeState* s = st->Shared;
    ProcessState* p = st->Process;
    uint32_t period = AtomicLoad(&s->Counters.KeepAliveMs);
    uint32_t now = OsMonotonicMilliseconds(st->Os);
    for (int net = 0; net < kNetCount; net++) {
        if (period == 0 || AtomicLoad(&s->NetSockets[net].State) != kStateUsable) continue;
        // Ticks come about a second apart, a few milliseconds either way:
        // a period of one tick is due at every tick.
        if (now - p->LastSendMs[net] + kTickSlackMs < period) continue;
        if (!SendKeepAlive(st, net)) return;
        p->LastSendMs[net] = now;
    }
}

}  // namespace

void OnNetEvent(Station* st, int32_t net, int32_t event) {
    SharedNodeState* s = st->Shared;
    if (net < 0 || net > 3) return;
    if (event == kFdRead) {
        ReceivePacket(st, net);
    } else if (event == kFdClose) {
        SocketHandle socket = OwnSocket(st, net);
        if (socket != kNoSocket) OsSocketClose(st->Os, socket);
        if (net < kNetCount) AtomicStore(&s->NetSockets[net].State, kStateClosed);
        // Forget the handle too, so that a later socket given the same
        // number is never taken for this one.
        RecordSocket(st, net, kNoSocket);
    }
    // Anything else, an error code in the high half included, is ignored.
}

int32_t OnNetRead(Station* st, int32_t net) {
    if (net < 0 || net > 3) return 0;
    return ReceivePacket(st, net);
}

void OnNetsReadable(Station* st, uint32_t nets) {
    nets &= 0xF;
    // A platform that reads a few at once reads fewer only when the socket
    // is empty; one that reads one at a time is empty when it reads none.
    int32_t full = OsReceivesMany(st->Os) ? kReceiveBatch : 1;
    for (int32_t round = 0; round < kDrainRounds * kReceiveBatch / full && nets != 0; round++) {
        // Nets A and B, then C and D: the two of a pair, both ready, are
        // read together and their copies handled in their source's order.
        for (int32_t net = 0; net < 4; net += 2) {
            uint32_t pair = nets >> net & 3;
            int32_t read[2] = {full, full};
            if (pair == 3) {
                ReceivePacketsMerged(st, net, net + 1, read);
            } else {
                if (pair & 1) read[0] = ReceivePackets(st, net);
                if (pair & 2) read[1] = ReceivePackets(st, net + 1);
            }
            for (int32_t k = 0; k < 2; k++)
                if (read[k] < full) nets &= ~(1u << (net + k));
        }
    }
}

void OnSupervisionTick(Station* st) {
    SharedNodeState* s = st->Shared;
    ProcessState* p = st->Process;
    // Before anything reads them: what steers the station, as the owner set it.
    RestoreSteeringWords(st);

    for (int net = 0; net < kNetCount; net++) {
        NetStatus& status = s->NetStatusTable[net];
        uint32_t received = AtomicLoad(&status.RecvCount);
        if (AtomicLoad(&s->NetSockets[net].State) == kStateUsable &&
            received != s->LastRecvCounts[net]) {
            AtomicStore(&status.LinkState, kLinkUp);
            s->LastRecvCounts[net] = received;
            p->NoChangeTicks[net] = 0;
        } else if (++p->NoChangeTicks[net] >= kLinkDownTicks) {
            AtomicStore(&status.LinkState, kLinkDown);
            p->NoChangeTicks[net] = 0;
        }
    }

    SendKeepAlives(st);
    AuthTick(st);
    AtomicStore(&s->Counters.Ticks, s->Counters.Ticks + 1);
    p->TickCount++;

    for (int i = 0; i < kLocalNodeSlots; i++)
        if (AtomicLoad(&s->LocalNodeTable[i]) != 0 && s->EchoAges[i] < kEchoAgeLimit)
            s->EchoAges[i]++;

    if (p->TickCount % kRepeatedCheckTicks != 0) return;
    p->TickCount = 0;
    if (s->AnyRepeated == 0) return;
    s->AnyRepeated = 0;
    for (int i = 0; i < kLocalNodeSlots; i++) {
        if (s->RepeatedFlags[i] == 0) continue;
        s->RepeatedFlags[i] = 0;
        // Only a node this computer is still heard sending for is worth a
        // warning; a slot freed since it was marked has no node to name.
        uint16_t node = AtomicLoad(&s->LocalNodeTable[i]);
        if (s->EchoAges[i] < kEchoAgeLimit && node != 0) SendStationRepeatedNotice(st, node);
    }
}

// The caller's record is the public header's.
static_assert(sizeof(::NetStatus) == kNetStatusSize, "NetStatus is 94 bytes");

int32_t CopyNetStatus(Station* st, uint16_t net, void* status) {
    if (net >= kNetCount) return VELTRAM_E_NET;
    if (status == nullptr) return VELTRAM_E_ARGUMENT;
    // An owner that ended without a stop leaves links that nobody
    // supervises: they read down from then on.
    ServiceRuns(st);
    // The words the service moves are read whole; the rest changes only
    // while the service starts.
    const NetStatus& from = st->Shared->NetStatusTable[net];
    NetStatus copy;
    memcpy(&copy, &from, offsetof(NetStatus, LinkState));
    copy.LinkState = AtomicLoad(&from.LinkState);
    copy.RecvCount = AtomicLoad(&from.RecvCount);
    copy.SendCount = AtomicLoad(&from.SendCount);
    memcpy(&copy.Reserved, &from.Reserved, kNetStatusSize - offsetof(NetStatus, Reserved));
    memcpy(status, &copy, kNetStatusSize);
    return 0;
}

uint16_t GetNetStatus(Station* st, uint16_t net, void* status) {
    return DoneResult(CopyNetStatus(st, net, status));
}

}  // namespace veltram
