/*
 * Answers the library's platform operations from memory, so that several computers with their
 * processes run in one program on a virtual clock. An operation enters through kOps, passes the
 * fault hook, and finds its Process through the Platform's Context, from there its Computer, and
 * from there the World, which holds the clock and the sockets. A sent datagram goes through
 * World::Inject into the inboxes of the sockets it matches and waits there until Pump or
 * RunServiceThread tells the owning station, which then reads it back through the receive
 * operations. There are no threads here: time and supervision move when a test or an operation
 * moves them, so a run's order is the order of the calls. Load comes before a process's
 * operations, and Unload or Kill ends them.
 */
#include "platform/sim/sim_platform.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <type_traits>

#include "library/library.h"
#include "platform/gcrypt_mac.h"
#include "netservice/supervision.h"
#include "protocol/auth.h"
#include "shared/answer_window.h"
#include "shared/config_store.h"

namespace veltram::sim {

namespace {

// Context is the Process that MakePlatform was given, so the cast holds for platforms made there.
// Host needs the process's Host set as well, which Load and SetConfig do first.
Process* Self(Platform* p) { return static_cast<Process*>(p->Context); }
Computer* Host(Platform* p) { return Self(p)->Host; }

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The result indexes World::Faults, so -1, an address on neither network, has to be caught before
// it is used so.
int NetOf(const uint8_t a[4]) {
    if (a[0] == 198 && a[1] == 51 && a[2] == 100) return 0;
    if (a[0] == 203 && a[1] == 0 && a[2] == 113) return 1;
    return -1;
}

bool IsBroadcast(const uint8_t a[4]) { return a[3] == 255; }

// Counts the call against every fault set for `op`; true, with the answer,
// when one of them takes this call.
bool Faulted(Platform* p, Op op, int64_t* answer) {
    bool taken = false;
    for (CallFault& f : Host(p)->CallFaults) {
        if (f.Operation != op) continue;
        // Counting goes on after an earlier fault has taken the call, so later faults still number
        // the calls as they were made. With Nth 2 and Count 3, calls 2, 3 and 4 are taken, and
        // call 5 goes through. When several faults match, the first in the list gives the answer.
        int call = ++f.Seen;
        if (!taken && call >= f.Nth && (f.Count == kEveryCall || call < f.Nth + f.Count)) {
            *answer = f.Answer;
            taken = true;
        }
    }
    return taken;
}

// An operation of the table behind the fault hook.
template <Op K, auto F>
struct Hooked;
// Takes the result and argument types from the operation's function itself, so Call has the same
// signature and fits the table's slot without a wrapper written by hand.
template <Op K, typename R, typename... Args, R (*F)(Platform*, Args...)>
struct Hooked<K, F> {
    static R Call(Platform* p, Args... args) {
        int64_t answer = 0;
        // A taken call does not reach the operation: nothing is changed or recorded, and its
        // output arguments stay as the caller left them. For a void operation the fault simply
        // swallows the call.
        if (!Faulted(p, K, &answer)) return F(p, args...);
        if constexpr (!std::is_void_v<R>) return static_cast<R>(answer);
    }
};

uint32_t OpCurrentProcessId(Platform* p) { return Self(p)->Pid; }
// Moves the clock without running a due tick; RunServiceThread notices the passed time on its next
// look.
void OpSleep(Platform* p, uint32_t ms) { Host(p)->W->NowMs += ms; }

// The cast wraps to 0 after 2^32 ms, about 49.7 days of virtual time, so callers have to compare
// times by unsigned difference.
uint32_t OpMonotonicMilliseconds(Platform* p) { return static_cast<uint32_t>(Host(p)->W->NowMs); }

uint64_t OpMonotonicMicroseconds(Platform* p) {
    World* w = Host(p)->W;
    // AdvanceUs keeps NowUs below 1000, so the sum does not step back when a millisecond fills up:
    // 5 ms and 250 us give 5250.
    return w->NowMs * 1000 + w->NowUs;
}

// A yield is a microsecond of the virtual clock, during which the test's
// DuringYield may run.
void OpYieldThread(Platform* p) {
    Computer* c = Host(p);
    c->Yields++;
    // The clock moves before the callback, so DuringYield already sees the later time.
    c->W->AdvanceUs(1);
    if (c->DuringYield) c->DuringYield();
}

int32_t OpUsableProcessors(Platform* p) { return Host(p)->Processors; }

void OpGetLocalTime(Platform* p, SystemTime* out) {
    // The date is fixed and the day starts at 08:00 when the clock is 0. NowMs 3723004 gives
    // 09:02:03.004. The hour runs from 8 to 23 and then returns to 8, so the time does not reach
    // midnight, where the fixed date would be wrong.
    uint64_t ms = Host(p)->W->NowMs;
    *out = SystemTime{2026, 12, 2, 22, 8, 0, 0, 0};
    uint64_t secs = ms / 1000;
    out->Milliseconds = static_cast<uint16_t>(ms % 1000);
    out->Second = static_cast<uint16_t>(secs % 60);
    out->Minute = static_cast<uint16_t>((secs / 60) % 60);
    out->Hour = static_cast<uint16_t>(8 + (secs / 3600) % 16);
}

int32_t OpSetLocalTime(Platform* p, const SystemTime* t) {
    // Records the request for the test to look at; the virtual clock and what OpGetLocalTime
    // answers are unaffected.
    Host(p)->TimeSets++;
    Host(p)->LastTimeSet = *t;
    return 1;
}

int32_t OpAppendNoticeLine(Platform*, const char*, uint32_t) { return kNoticeNotRedirected; }
void OpShowNoticeBox(Platform* p, const char* text, const char*, uint32_t) {
    Host(p)->Notices.push_back(text);
}

int32_t OpConfigRead(Platform* p, char* buffer, uint32_t capacity) {
    Computer* c = Host(p);
    c->ConfigReads++;
    if (!c->ConfigExists) return kConfigMissing;
    // A text longer than the buffer is refused whole, not cut. On success the result is the
    // length, which may be 0, and no closing zero is added.
    if (c->Config.size() > capacity) return kConfigUnusable;
    std::memcpy(buffer, c->Config.data(), c->Config.size());
    return static_cast<int32_t>(c->Config.size());
}

int32_t OpConfigWrite(Platform* p, const char* data, uint32_t length) {
    Computer* c = Host(p);
    c->Config.assign(data, length);
    c->ConfigExists = true;
    return 0;
}

// Its own fault hook: a map that fails leaves the region open.
int32_t OpRegionOpen(Platform* p, const char* name, uint32_t length, RegionMap* out) {
    Computer* c = Host(p);
    *out = RegionMap{};
    int64_t answer = kRegionOk;
    // Other answers return before anything is touched. kRegionMapFailed goes on, so the region is
    // created and its handle counted, and the caller gets a handle without a view that it still
    // has to close.
    if (Faulted(p, Op::RegionOpen, &answer) && answer != kRegionMapFailed)
        return static_cast<int32_t>(answer);
    // Read before the creation below, so the opener that makes the region sees 0 and later ones
    // see 1. The first opener's length and name stay in force; a later one learns the real size
    // from Length.
    out->Existed = c->RegionExists ? 1 : 0;
    if (!c->RegionExists) {
        c->Region.assign(length, 0);
        c->RegionExists = true;
        c->RegionName = name;
    }
    c->RegionHandles++;
    out->Handle = 1;
    if (answer == kRegionMapFailed) return kRegionMapFailed;
    // The view points into the vector itself, which is how processes share the memory. Resizing
    // Region while a handle is open would leave their views dangling.
    out->View = c->Region.data();
    out->Length = static_cast<uint32_t>(c->Region.size());
    return kRegionOk;
}
// The general Hooked would count the call a second time and answer a map failure without opening
// the region. This specialization has to stand before kOps, which picks Call from it.
template <>
struct Hooked<Op::RegionOpen, OpRegionOpen> {
    static constexpr seam::RegionOpen* Call = OpRegionOpen;
};

void OpRegionClose(Platform* p, RegionMap* map) {
    Computer* c = Host(p);
    // The last handle destroys the region, and the next open starts from zeros again. Clearing the
    // caller's map keeps a second close of it from lowering the count twice.
    if (map->Handle && --c->RegionHandles == 0) {
        c->Region.clear();
        c->Region.shrink_to_fit();
        c->RegionExists = false;
    }
    *map = RegionMap{};
}

// One object per computer; a reader finds none before the first owner made it.
int32_t OpSteeringOpen(Platform* p, uint32_t length, int32_t writable, RegionMap* out) {
    Computer* c = Host(p);
    *out = RegionMap{};
    if (length > sizeof c->Steering) return kRegionCreateFailed;
    uint32_t none = 0;
    // A reader fails while the length is 0. A writer tries to set it from 0; if another writer was
    // faster, the exchange fails but the last load finds that writer's length, and the open
    // succeeds with it. The object outlives its processes, since Kill does not reset it.
    if (c->SteeringLength.load() == 0 &&
        (!writable || !c->SteeringLength.compare_exchange_strong(none, length)) &&
        c->SteeringLength.load() == 0)
        return kRegionCreateFailed;
    out->Existed = 1;
    out->View = c->Steering;
    out->Length = c->SteeringLength.load();
    return kRegionOk;
}

int32_t OpNetStartup(Platform*) { return 0; }
void OpNetCleanup(Platform*) {}

SocketHandle OpSocketOpen(Platform* p) {
    Computer* c = Host(p);
    World* w = c->W;
    SimSocket s;
    s.Open = true;
    s.Host = c;
    s.Owner = Self(p);
    // Closing leaves the slot in the list, so an index, and the handle made from it, keeps meaning
    // the same socket.
    w->Sockets.push_back(std::move(s));
    return w->HandleOf(static_cast<int>(w->Sockets.size()) - 1);
}

// A handle that is closed or belongs to another process gives null, which the socket operations
// treat as a bad handle.
SimSocket* Mine(Platform* p, SocketHandle h) {
    SimSocket* s = Host(p)->W->Find(h);
    return s && s->Open && s->Owner == Self(p) ? s : nullptr;
}

int32_t OpSocketBind(Platform* p, SocketHandle h, const SockAddrIn* local) {
    SimSocket* s = Mine(p, h);
    if (!s || s->Bound) return -1;
    Computer* c = Host(p);
    // The address has to be one of this computer's own, and the pair of address and port must be
    // free on it. Other computers are not compared, since their addresses differ.
    bool own = false;
    for (auto& a : c->OwnAddrs) own = own || std::memcmp(a.data(), local->Addr, 4) == 0;
    if (!own) return -1;
    for (auto& o : c->W->Sockets)
        if (o.Open && o.Bound && o.Host == c && o.Local.Port == local->Port &&
            std::memcmp(o.Local.Addr, local->Addr, 4) == 0)
            return -1;
    s->Bound = true;
    s->Local = *local;
    return 0;
}

int32_t OpSocketSetOption(Platform* p, SocketHandle h, SocketOption opt, int32_t value) {
    SimSocket* s = Mine(p, h);
    // The option is used as an index into Options, so the range check also guards the array.
    if (!s || opt < 1 || opt > 3) return -1;
    s->Options[opt] = value;
    return 0;
}

int32_t OpSocketWatch(Platform* p, SocketHandle h, uint32_t window, int32_t net) {
    SimSocket* s = Mine(p, h);
    // The window must not be 0 and is not kept. What matters later is net, which Pump and
    // RunServiceThread hand back to the station to say where data waits.
    if (!s || window == 0) return -1;
    s->Watched = true;
    s->Net = net;
    return 0;
}

int32_t OpSocketReceive(Platform* p, SocketHandle h, uint8_t* buffer, int32_t capacity,
                        SockAddrIn* from) {
    SimSocket* s = Mine(p, h);
    if (!s || s->Inbox.empty()) return -1;
    // The datagram leaves the queue before its length is checked, so an over-long one is lost and
    // the next call reads the one after it. An empty queue gives -1, while an empty datagram gives
    // 0.
    Datagram d = std::move(s->Inbox.front());
    s->Inbox.pop_front();
    if (static_cast<int32_t>(d.Bytes.size()) > capacity) return kReceiveTooLong;   // as MSG_TRUNC
    if (!d.Bytes.empty()) std::memcpy(buffer, d.Bytes.data(), d.Bytes.size());   // empty: 0 bytes
    if (from) *from = d.From;
    return static_cast<int32_t>(d.Bytes.size());
}

// As recvmmsg: what is waiting, up to `count`; an over-long one counts as
// read with length -1.
int32_t OpSocketReceiveMany(Platform* p, SocketHandle h, uint8_t* buffers, int32_t capacity,
                            int32_t count, int32_t* lengths, SockAddrIn* from) {
    SimSocket* s = Mine(p, h);
    if (!s) return -1;
    int32_t n = 0;
    while (n < count && !s->Inbox.empty()) {
        // Datagram n goes to offset n * capacity: with capacity 100 the third starts at 200. The
        // direct call passes by the fault hook, so faults set for the single receive neither count
        // nor take these. With nothing waiting the result is 0, not -1.
        int32_t length = OpSocketReceive(p, h, buffers + n * capacity, capacity, &from[n]);
        lengths[n] = length == kReceiveTooLong ? -1 : length;
        n++;
    }
    return n;
}

int32_t OpSocketSendTo(Platform* p, SocketHandle h, const uint8_t* data, int32_t length,
                       const SockAddrIn* to) {
    SimSocket* s = Mine(p, h);
    // Kept for OpSocketGone, which lets the caller tell a lost handle from another send failure.
    // There is one flag for the whole World and the next send overwrites it, so it has to be asked
    // for right after the send.
    Host(p)->W->LastGone = s == nullptr;
    if (!s) return -1;
    World* w = Host(p)->W;
    if (!s->Bound) return -1;
    // The socket's own address picks the network, not the destination, so a datagram does not
    // cross from one network to the other.
    int net = NetOf(s->Local.Addr);
    std::vector<uint8_t> bytes(data, data + length);
    // Recorded before Inject applies the network's faults, so Sent also holds datagrams that are
    // then dropped. The sender gets the full length either way and does not learn of a loss.
    if (w->RecordSent) w->Sent.push_back(SentRecord{net, s->Local, *to, bytes});
    if (net >= 0) w->Inject(net, bytes, s->Local, *to);
    return length;
}

int32_t OpSocketGone(Platform* p) { return Host(p)->W->LastGone ? 1 : 0; }

void OpSocketClose(Platform* p, SocketHandle h) {
    SimSocket* s = Mine(p, h);
    if (!s) return;
    s->Open = false;
    s->Bound = false;
    s->Watched = false;
    s->Inbox.clear();
}

// Bound to the address with port 0: it only sends (nothing is delivered
// to port 0).
SocketHandle OpSocketOpenAt(Platform* p, const SockAddrIn* local) {
    Host(p)->OpensAt++;
    SocketHandle h = OpSocketOpen(p);
    if (h == kNoSocket) return kNoSocket;
    SockAddrIn at = *local;
    at.Port = 0;
    // The steps call the operations directly, past the fault hook, so faults for open, bind or
    // set-option do not act here. A failed step closes the socket again, so no open one is left
    // behind.
    if (OpSocketBind(p, h, &at) != 0 || OpSocketSetOption(p, h, kOptBroadcast, 1) != 0) {
        OpSocketClose(p, h);
        return kNoSocket;
    }
    return h;
}

int32_t OpHostAddresses(Platform* p, uint8_t (*addresses)[4], int32_t capacity) {
    Computer* c = Host(p);
    if (c->HostAddrs.empty()) return -1;
    int32_t n = 0;
    for (auto& a : c->HostAddrs) {
        // Addresses beyond the capacity are left out without a sign of it; -1 is kept for a
        // computer that has none.
        if (n == capacity) break;
        std::memcpy(addresses[n++], a.data(), 4);
    }
    return n;
}

int32_t OpStartBrdThread(Platform* p, uint32_t* window) {
    Computer* c = Host(p);
    *window = 0;
    // No thread starts: this marks which process would own it and puts its first tick one period
    // ahead. World and RunServiceThread then do the thread's work when called. The window differs
    // by computer and is not 0, which OpSocketWatch would refuse.
    c->ThreadRunning = true;
    c->ThreadOwner = Self(p);
    c->NextTickMs = c->W->NowMs + kTickMilliseconds;
    c->Window = 0x1000 + static_cast<uint32_t>(c->Index);
    *window = c->Window;
    return kThreadStarted;
}

void OpStopBrdThread(Platform* p, uint32_t) {
    Computer* c = Host(p);
    c->ThreadRunning = false;
}

int32_t OpOwnerMarkTake(Platform* p, uint32_t* stamp) {
    Computer* c = Host(p);
    // A mark held by another process refuses the caller only while that process is loaded; one
    // left by a process that is gone is taken over. Taking one's own mark again succeeds.
    if (c->OwnerMark && c->OwnerMark != Self(p) && c->OwnerMark->Loaded) return 0;
    c->OwnerMark = Self(p);
    *stamp = Self(p)->Stamp;
    return 1;
}

void OpOwnerMarkRelease(Platform* p) {
    Computer* c = Host(p);
    if (c->OwnerMark == Self(p)) c->OwnerMark = nullptr;
}

// The stamp tells apart two processes that had the same pid one after the other, since Load
// accepts a chosen pid but numbers stamps itself.
int32_t OpOwnerAlive(Platform* p, uint32_t pid, uint32_t stamp) {
    for (const Process& q : Host(p)->Procs)
        if (q.Loaded && q.Pid == pid && q.Stamp == stamp) return 1;
    return 0;
}

int32_t OpProcessAlive(Platform* p, uint32_t pid) {
    for (const Process& q : Host(p)->Procs)
        if (q.Loaded && q.Pid == pid) return 1;
    return 0;
}

int32_t OpWindowsFamily(Platform* p) { return Host(p)->Family; }

// Each computer's open keys are its own; the handle is index + 1. The
// values of an open key, or null for a handle this computer did not give
// or has closed (then the call fails as with an invalid handle).
std::map<std::string, RegValue>* OpenKey(Platform* p, RegKey key) {
    Computer* c = Host(p);
    if (key <= 0 || static_cast<size_t>(key) > c->OpenKeys.size()) return nullptr;
    auto k = c->Registry.find(c->OpenKeys[key - 1]);
    return k == c->Registry.end() ? nullptr : &k->second;
}

RegKey OpRegOpen(Platform* p, const char* path, int32_t) {
    Computer* c = Host(p);
    c->RegOpened.push_back(path);
    std::string k = Lower(path);
    // The path is recorded even when the key is missing, which answers 0. Keys and value names are
    // stored and looked up in lower case, so the case a caller uses does not matter.
    if (!c->Registry.count(k)) return 0;
    c->OpenKeys.push_back(k);
    return static_cast<RegKey>(c->OpenKeys.size());
}

int32_t OpRegQuery(Platform* p, RegKey key, const char* name, uint8_t* buffer, uint32_t* size,
                   uint32_t* type) {
    auto* values = OpenKey(p, key);
    if (!values) return 6;                                     // ERROR_INVALID_HANDLE
    auto it = values->find(Lower(name));
    if (it == values->end()) return 2;                         // ERROR_FILE_NOT_FOUND
    // size comes in as the buffer's room and becomes the value's length on success. A value that
    // does not fit is not copied in part.
    if (it->second.Data.size() > *size) return 234;            // ERROR_MORE_DATA
    std::memcpy(buffer, it->second.Data.data(), it->second.Data.size());
    *size = static_cast<uint32_t>(it->second.Data.size());
    if (type) *type = it->second.Type;
    return 0;
}

int32_t OpRegSet(Platform* p, RegKey key, const char* name, uint32_t type, const uint8_t* data,
                 uint32_t size) {
    auto* values = OpenKey(p, key);
    if (!values) return 6;
    RegValue v;
    v.Type = type;
    v.Data.assign(data, data + size);
    (*values)[Lower(name)] = v;
    // Counts the library's successful writes; values arranged through SetRegistry go past this and
    // do not count.
    Host(p)->RegistryWrites++;
    return 0;
}

void OpRegClose(Platform* p, RegKey key) {
    // The slot is cleared, not erased: erasing it would shift later keys and make their handles
    // point at the wrong one.
    if (OpenKey(p, key)) Host(p)->OpenKeys[key - 1].clear();
}

int32_t OpStartRestart(Platform* p, const char* message, uint32_t seconds) {
    Computer* c = Host(p);
    // Nothing restarts; the request is kept as text, so "Update" with 30 is recorded as "Update
    // (30 s)".
    c->Restarts.push_back(std::string(message) + " (" + std::to_string(seconds) + " s)");
    return 1;
}

// Nothing runs meanwhile on its own: the sleep runs the test's DuringWait
// (which may deliver datagrams), then ends woken when the word changed, or
// after the whole time on the virtual clock.
int32_t OpWaitOnWord(Platform* p, const uint32_t* word, uint32_t expected, uint32_t ms,
                     uint32_t channel) {
    Computer* c = Host(p);
    c->Waits.push_back(channel);
    // A word that has already changed returns at once, so a wake between the caller's look and its
    // sleep is not missed. When DuringWait changes the word the clock stays put; only a timeout
    // adds the full ms.
    if (*word != expected) return 1;
    if (c->DuringWait) c->DuringWait();
    if (*word != expected) return 1;
    c->W->NowMs += ms;
    return 0;
}

// Just recorded: a waiter here is released by the changed word, not by this call.
void OpWakeWord(Platform* p, uint32_t*, uint32_t channel) { Host(p)->Wakes.push_back(channel); }

int32_t OpSecretFileRead(Platform* p, const char* path, char* buffer, uint32_t capacity,
                         uint32_t* exposure) {
    Computer* c = Host(p);
    auto it = c->Secrets.find(path);
    *exposure = 0;
    if (it == c->Secrets.end()) return kConfigMissing;
    if (it->second.Text.size() > capacity) return kConfigUnusable;
    std::memcpy(buffer, it->second.Text.data(), it->second.Text.size());
    *exposure = it->second.Exposure;
    return static_cast<int32_t>(it->second.Text.size());
}

// The text and who may read it stand for the file's times and identity.
int32_t OpSecretFileStamp(Platform* p, const char* path, uint64_t* stamp) {
    Computer* c = Host(p);
    auto it = c->Secrets.find(path);
    *stamp = 0;
    if (it == c->Secrets.end()) return kConfigMissing;
    *stamp = std::hash<std::string>{}(it->second.Text) * 31 + it->second.Exposure + 1;
    return 0;
}

int32_t OpStateRead(Platform* p, char* buffer, uint32_t capacity) {
    Computer* c = Host(p);
    if (!c->StateExists) return kConfigMissing;
    if (c->State.size() > capacity) return kConfigUnusable;
    std::memcpy(buffer, c->State.data(), c->State.size());
    return static_cast<int32_t>(c->State.size());
}

int32_t OpStateWrite(Platform* p, const char* data, uint32_t length) {
    Computer* c = Host(p);
    c->State.assign(data, length);
    c->StateExists = true;
    return 0;
}

// The MACs are the real library's, as on Linux.
int32_t OpMacOpen(Platform*, const uint8_t* key, uint32_t length, intptr_t* handle) {
    return GcryptMacOpen(LinkedGcrypt(), key, length, handle);
}
int32_t OpMacCompute(Platform*, intptr_t handle, const uint8_t* data, uint32_t length,
                     uint8_t* out) {
    return GcryptMacCompute(LinkedGcrypt(), handle, data, length, out);
}
void OpMacClose(Platform*, intptr_t handle) { GcryptMacClose(LinkedGcrypt(), handle); }

}  // namespace

// Every operation behind the fault hook, OpN answering operation N.
#define VELTRAM_SIM_ENTRY(R, N, P, need, fails) .N = Hooked<Op::N, Op##N>::Call,
// An operation added to the list does not compile until a function with Op before its name exists
// above.
constexpr PlatformOps kOps = {VELTRAM_PLATFORM_OPS(VELTRAM_SIM_ENTRY)};
#undef VELTRAM_SIM_ENTRY
static_assert(SeamTableComplete(kOps),
              "the simulator answers every operation");

namespace {

// The Platform keeps the Process's address, so the Process has to stay where it is for as long as
// the Platform is used.
Platform MakePlatform(Process* proc) { return Platform{&kOps, proc}; }

// Both run on across computers and worlds, so numbers handed out from here do not repeat between
// them, short of a wrap.
uint32_t g_nextPid = 1000;
uint32_t g_nextStamp = 1;

}  // namespace

SockAddrIn Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    SockAddrIn s{};
    s.Family = kAfInet;
    // Swaps the bytes into the order a socket address carries: 8080 is 0x1F90 and is stored as
    // 0x901F. PortOf swaps them back.
    s.Port = static_cast<uint16_t>((port >> 8) | (port << 8));
    s.Addr[0] = a;
    s.Addr[1] = b;
    s.Addr[2] = c;
    s.Addr[3] = d;
    return s;
}

SockAddrIn NetAddr(int net, int host, uint16_t port) {
    return net == 0 ? Addr(198, 51, 100, static_cast<uint8_t>(host), port)
                    : Addr(203, 0, 113, static_cast<uint8_t>(host), port);
}

uint16_t PortOf(const SockAddrIn& a) { return static_cast<uint16_t>((a.Port >> 8) | (a.Port << 8)); }

// Takes the first slot that is not loaded and wipes it, so an old pointer to that slot now means
// the new process. Sockets know their owner by this address, which is why Kill has to close them
// first. Null when the slots are full; pid 0 asks for the next free number.
Process* Computer::Load(uint32_t pid) {
    for (Process& p : Procs) {
        if (p.Loaded) continue;
        p = Process{};
        p.Host = this;
        p.Pid = pid != 0 ? pid : g_nextPid++;
        p.Stamp = g_nextStamp++;
        p.Loaded = true;
        p.Os = MakePlatform(&p);
        // Comes last because the station starts working with this Platform, which needs Host, Pid
        // and Stamp in place.
        LoadStation(&p.St, &Shared, &p.State, &p.Os, 0, LoadsInTurn);
        return &p;
    }
    return nullptr;
}

// The orderly end: the library shuts down while its platform still works, then Kill removes what
// is left. Calling Kill alone plays a process that dies without a shutdown.
void Computer::Unload(Process* p) {
    if (!p || !p->Loaded) return;
    LibraryShutdown(&p->St);
    Kill(p);
}

void Computer::Kill(Process* p) {
    if (!p || !p->Loaded) return;
    // Its memory goes, and with it what the crypto library holds for it.
    EndAuth(&p->St);
    // The process's sockets go with it.
    for (auto& s : W->Sockets)
        if (s.Owner == p) {
            s.Open = false;
            s.Bound = false;
            s.Watched = false;
            s.Inbox.clear();
        }
    if (ThreadOwner == p) {
        ThreadRunning = false;
        ThreadOwner = nullptr;
    }
    if (OwnerMark == p) OwnerMark = nullptr;
    p->Loaded = false;
    // Loaded is cleared above, so the count leaves this process out. With the last one gone the
    // shared memory returns to its initial state. The configuration, registry, secrets and state
    // stay, as files would.
    if (LoadedCount() == 0) {
        Shared = MakeInitialSharedNodeState();
        Region.clear();
        RegionExists = false;
        RegionHandles = 0;
    }
}

int Computer::LoadedCount() const {
    int n = 0;
    for (const Process& p : Procs) n += p.Loaded ? 1 : 0;
    return n;
}

// Faults add up and are tried in the order they were set; the answer is cast to the operation's
// own result type.
void Computer::FailCall(Op op, int nth, int64_t answer, int count) {
    CallFaults.push_back(CallFault{op, nth, answer, count});
}

void Computer::SetConfig(const std::string& key, const std::string& value) {
    // Written as the library writes it: through the configuration store,
    // but it is the test's arrangement, not the library's calls, so no
    // fault takes it or counts it.
    Process writer;
    writer.Host = this;
    Platform os = MakePlatform(&writer);
    std::vector<CallFault> held;
    // The faults sit in held during the write, and the second swap brings them back with their
    // counts as they were. The writer is not one of Procs, so it does not count as a loaded
    // process.
    held.swap(CallFaults);
    ConfigStore(&os).SetText(key.c_str(), value.c_str());
    held.swap(CallFaults);
}

void Computer::SetRegistry(const std::string& key, const std::string& name, uint32_t type,
                           const std::vector<uint8_t>& data) {
    RegValue v;
    v.Type = type;
    v.Data = data;
    Registry[Lower(key)][Lower(name)] = v;
}

void Computer::SetRegistryString(const std::string& key, const std::string& name,
                                 const std::string& s, uint32_t type) {
    std::vector<uint8_t> data(s.begin(), s.end());
    data.push_back(0);
    // A multi-string ends with a second zero after the last string's own: "ab" is stored as 61 62
    // 00 00, a plain string as 61 62 00.
    if (type == kRegMultiSz) data.push_back(0);
    SetRegistry(key, name, type, data);
}

void Computer::SetRegistryDword(const std::string& key, const std::string& name, uint32_t value) {
    std::vector<uint8_t> data(4);
    std::memcpy(data.data(), &value, 4);
    SetRegistry(key, name, kRegDword, data);
}

std::string Computer::RegistryString(const std::string& key, const std::string& name) const {
    auto k = Registry.find(Lower(key));
    if (k == Registry.end()) return "";
    auto v = k->second.find(Lower(name));
    if (v == k->second.end()) return "";
    const auto& d = v->second.Data;
    // Stops at the first zero, so a multi-string gives its first entry. A missing value and an
    // empty one both give "", and HasRegistryValue tells them apart.
    return std::string(d.begin(), std::find(d.begin(), d.end(), 0));
}

bool Computer::HasRegistryValue(const std::string& key, const std::string& name) const {
    auto k = Registry.find(Lower(key));
    return k != Registry.end() && k->second.count(Lower(name));
}

World::World() = default;
// Processes still loaded hold handles in the real crypto library, which outlives the World, so
// they are released here. The stations are not shut down.
World::~World() {
    for (auto& c : Computers)
        for (Process& p : c->Procs)
            if (p.Loaded) EndAuth(&p.St);
}

Computer* World::AddComputer(bool configure) {
    auto c = std::make_unique<Computer>();
    c->W = this;
    c->Index = static_cast<int>(Computers.size());
    c->Shared = MakeInitialSharedNodeState();
    uint8_t n = static_cast<uint8_t>(c->Index + 1);
    c->OwnAddrs = {{198, 51, 100, n}, {203, 0, 113, n}};
    c->HostAddrs = c->OwnAddrs;
    if (configure) {
        c->SetConfig(SettingOf(kSetNet1).Key, "198.51.100." + std::to_string(n));
        c->SetConfig(SettingOf(kSetNet2).Key, "203.0.113." + std::to_string(n));
        c->SetConfig(SettingOf(kSetMask1).Key, "255.255.255.0");
        c->SetConfig(SettingOf(kSetMask2).Key, "255.255.255.0");
        // Supervision of the stations' own traffic; a test of keep-alives
        // turns them on.
        c->SetConfig(SettingOf(kSetKeepAlive).Key, "0");
    }
    Computers.push_back(std::move(c));
    return Computers.back().get();
}

SimSocket* World::Find(SocketHandle h) {
    // Handles start at 3, so handle 3 is socket 0. A closed socket is found too; Mine checks that
    // it is open.
    int i = h - 3;
    return i >= 0 && i < static_cast<int>(Sockets.size()) ? &Sockets[i] : nullptr;
}

int World::OpenSocketCount(const Process* p) const {
    int n = 0;
    for (const auto& s : Sockets) n += s.Open && s.Owner == p ? 1 : 0;
    return n;
}

void World::Inject(int net, const std::vector<uint8_t>& bytes, const SockAddrIn& from,
                   const SockAddrIn& to) {
    // net must be 0 or 1 here, which OpSocketSendTo ensures for its own calls. Cut and DropIf
    // decide once for the datagram; loss, duplication and reordering are drawn separately for each
    // receiver.
    NetFaults& f = Faults[net];
    if (f.Cut) return;
    if (f.DropIf && f.DropIf(bytes.data(), static_cast<int32_t>(bytes.size()))) return;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    bool all = to.Addr[0] == 255 && to.Addr[1] == 255 && to.Addr[2] == 255 && to.Addr[3] == 255;
    for (auto& s : Sockets) {
        if (!s.Open || !s.Bound || NetOf(s.Local.Addr) != net) continue;
        if (s.Local.Port != to.Port) continue;
        // The sender is not left out: its own socket on the same port receives its broadcast too.
        bool mine = all || (IsBroadcast(to.Addr) && NetOf(to.Addr) == net) ||
                    std::memcmp(s.Local.Addr, to.Addr, 4) == 0;
        if (!mine) continue;
        // The rate is tested before the draw, so a fault that is off uses no random number and
        // does not shift the sequence for the others.
        if (f.Loss > 0 && u(Rng) < f.Loss) continue;
        int copies = f.Duplicate > 0 && u(Rng) < f.Duplicate ? 2 : 1;
        for (int i = 0; i < copies; i++) {
            Datagram d{bytes, from};
            // Reordering moves a datagram ahead of one other: with A, B waiting, C makes A, C, B.
            // An empty inbox has nothing to overtake.
            if (f.Reorder > 0 && !s.Inbox.empty() && u(Rng) < f.Reorder)
                s.Inbox.insert(s.Inbox.end() - 1, std::move(d));
            else
                s.Inbox.push_back(std::move(d));
        }
    }
}

int World::Pump(int limit) {
    int delivered = 0;
    bool any = true;
    while (any && delivered < limit) {
        any = false;
        // One event per socket in a pass, so a full inbox does not hold up the others. The size is
        // read anew each time, as a handler may open sockets. A handler that does not read leaves
        // its datagram waiting and is told again, until limit ends the loop.
        for (size_t i = 0; i < Sockets.size() && delivered < limit; i++) {
            SimSocket& s = Sockets[i];
            if (!s.Open || !s.Watched || s.Inbox.empty()) continue;
            Computer* c = s.Host;
            if (!c->ThreadRunning || c->ThreadOwner != s.Owner) continue;
            any = true;
            delivered++;
            OnNetEvent(&s.Owner->St, s.Net, kFdRead);
        }
    }
    return delivered;
}

void World::Tick(int count) {
    for (int i = 0; i < count; i++) {
        NowMs += kTickMilliseconds;
        for (auto& c : Computers)
            if (c->ThreadRunning && c->ThreadOwner) {
                // Moved on along with the tick, so that a later RunServiceThread does not give the
                // same tick again. Pump follows the ticks, so what they sent is handled before the
                // next period begins.
                c->NextTickMs = NowMs + kTickMilliseconds;
                OnSupervisionTick(&c->ThreadOwner->St);
            }
        Pump();
    }
}

void World::AdvanceUs(uint32_t us) {
    // Whole milliseconds carry over: 999 us and 2 more make 1 ms and leave 1 us.
    NowUs += us;
    NowMs += NowUs / 1000;
    NowUs %= 1000;
}

int Computer::RunServiceThread(int limit) {
    int looks = 0;
    // Checked anew on each look, since a handler may stop the thread or unload its process.
    while (ThreadRunning && ThreadOwner && looks < limit) {
        Station* st = &ThreadOwner->St;
        uint32_t readable = 0;
        for (auto& s : W->Sockets)
            if (s.Open && s.Watched && s.Owner == ThreadOwner && !s.Inbox.empty() && s.Net >= 0)
                readable |= 1u << s.Net;
        // One call covers both networks: bit 0 for net 0 and bit 1 for net 1, so 3 when both have
        // data.
        if (readable != 0) OnNetsReadable(st, readable);
        if (W->NowMs >= NextTickMs) {
            // The next tick is measured from now, not from when this one was due, so a clock that
            // jumped several periods gives one tick and not a burst.
            NextTickMs = W->NowMs + kTickMilliseconds;
            OnSupervisionTick(st);
        }
        // A station that answers 0 wants no polling, and the loop ends before this look is counted
        // or the clock moves. Otherwise a look costs 1 us, and DuringPoll sees the time after it.
        if (ServicePollMicroseconds(st) == 0) break;
        looks++;
        W->AdvanceUs(1);
        if (DuringPoll) DuringPoll();
    }
    return looks;
}

}  // namespace veltram::sim
