#include "protocol/send_sockets.h"

#include <cstring>

#include "shared/os.h"
#include "shared/service_owner.h"

namespace veltram {

namespace {

// A forked child's first look at the cache: it holds its parent's sockets
// and its parent's count of senders, neither of them its own.
constexpr uint32_t kPidTaking = 0xFFFFFFFFu;

void HoldShared(SendSocketCache* c, Platform* os) {
    for (;;) {
        uint32_t v = __atomic_load_n(&c->Lock, __ATOMIC_RELAXED);
        if (!(v & kSendCacheWriter) &&
            __atomic_compare_exchange_n(&c->Lock, &v, v + 1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return;
        OsYieldThread(os);
    }
}

void ReleaseShared(SendSocketCache* c) { __atomic_fetch_sub(&c->Lock, 1u, __ATOMIC_RELEASE); }

void HoldExclusive(SendSocketCache* c, Platform* os) {
    for (;;) {
        uint32_t v = __atomic_load_n(&c->Lock, __ATOMIC_RELAXED);
        if (!(v & kSendCacheWriter) &&
            __atomic_compare_exchange_n(&c->Lock, &v, v | kSendCacheWriter, false,
                                        __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            break;
        OsYieldThread(os);
    }
    // No new sender comes in; the ones inside finish their send.
    while (__atomic_load_n(&c->Lock, __ATOMIC_ACQUIRE) != kSendCacheWriter) OsYieldThread(os);
}

void ReleaseExclusive(SendSocketCache* c) { __atomic_store_n(&c->Lock, 0u, __ATOMIC_RELEASE); }

bool SameAddress(const SockAddrIn& a, const SockAddrIn& b) {
    return std::memcmp(a.Addr, b.Addr, 4) == 0;
}

// Whether the sockets fit the service as it is now. With the lock held.
// The service is the one that steers the station as its owner recorded it,
// never the shared words, which any process of the group could change.
bool Fits(Station* st, const SendSocketCache* c) {
    if (!c->Opened || __atomic_load_n(&c->Stale, __ATOMIC_ACQUIRE) != 0) return false;
    StationSteering now;
    if (!ReadSteering(st, &now)) return false;
    if (c->Owner != now.Owner || c->Generation != now.Generation) return false;
    for (int net = 0; net < kNetCount; net++) {
        if (now.State[net] != kStateUsable) continue;
        // A usable net without a socket is tried again on the next send.
        if (c->Sockets[net] == kNoSocket || !SameAddress(c->Local[net], now.LocalAddr[net])) return false;
    }
    return true;
}

void CloseAll(Platform* os, SendSocketCache* c) {
    for (int net = 0; net < kNetCount; net++) {
        if (c->Opened && c->Sockets[net] != kNoSocket) OsSocketClose(os, c->Sockets[net]);
        c->Sockets[net] = kNoSocket;
    }
    c->Opened = 0;
}

// With the exclusive hold.
void Reopen(Station* st, SendSocketCache* c) {
    Platform* os = st->Os;
    CloseAll(os, c);
    StationSteering now;
    if (!ReadSteering(st, &now)) now = StationSteering{};
    c->Owner = now.Owner;
    c->Generation = now.Generation;
    for (int net = 0; net < kNetCount; net++) {
        c->Local[net] = now.LocalAddr[net];
        if (now.State[net] != kStateUsable) continue;
        SockAddrIn local = now.LocalAddr[net];
        c->Sockets[net] = OsSocketOpenAt(os, &local);
    }
    c->Opened = 1;
    __atomic_store_n(&c->Stale, 0, __ATOMIC_RELEASE);
}

// A forked child has a copy of its parent's cache: the count of senders
// of the parent's threads, which never leave in the child, and copies of
// the parent's sockets. The first thread of the child to see it starts
// the cache afresh for the child; others wait for that.
void AdoptAfterFork(Station* st, SendSocketCache* c) {
    Platform* os = st->Os;
    uint32_t pid = OsCurrentProcessId(os);
    for (;;) {
        uint32_t had = __atomic_load_n(&c->Pid, __ATOMIC_ACQUIRE);
        if (had == pid) return;
        if (had == kPidTaking) {
            OsYieldThread(os);
            continue;
        }
        if (!__atomic_compare_exchange_n(&c->Pid, &had, kPidTaking, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_RELAXED))
            continue;
        __atomic_store_n(&c->Lock, 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&c->Stale, 1, __ATOMIC_RELAXED);
        __atomic_store_n(&c->Pid, pid, __ATOMIC_RELEASE);
        return;
    }
}

}  // namespace

void TakeSendSockets(Station* st, SocketHandle out[kNetCount]) {
    SendSocketCache* c = &st->Process->SendSockets;
    Platform* os = st->Os;
    AdoptAfterFork(st, c);
    HoldShared(c, os);
    if (!Fits(st, c)) {
        ReleaseShared(c);
        HoldExclusive(c, os);
        // Another sender may have opened them meanwhile.
        if (!Fits(st, c)) Reopen(st, c);
        ReleaseExclusive(c);
        HoldShared(c, os);
    }
    for (int net = 0; net < kNetCount; net++) out[net] = c->Sockets[net];
}

void GiveSendSockets(Station* st) { ReleaseShared(&st->Process->SendSockets); }

void MarkSendSocketsStale(Station* st) {
    __atomic_store_n(&st->Process->SendSockets.Stale, 1, __ATOMIC_RELEASE);
}

void CloseSendSockets(Station* st) {
    SendSocketCache* c = &st->Process->SendSockets;
    AdoptAfterFork(st, c);
    HoldExclusive(c, st->Os);
    CloseAll(st->Os, c);
    ReleaseExclusive(c);
}

}  // namespace veltram
