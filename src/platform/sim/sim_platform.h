// The simulated platform of the unit tests, benchmarks and fuzzer.
//
// One World holds several simulated computers joined by two nets (A and B),
// a virtual clock, and faults under the test's control: a cut net, loss,
// duplicates, reordering, failing system calls. Each computer has its own
// shared record, queue region, configuration, registry and notices, and up
// to kMaxProcesses processes that load the library. Nothing runs on its own:
// the test delivers datagrams with Pump() and timer ticks with Tick().
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "shared/node_state.h"

namespace veltram::sim {

constexpr int kMaxProcesses = 4;

// The operations of the seam, one per row of VELTRAM_PLATFORM_OPS, as the
// fault hook names them.
enum class Op : int {
#define VELTRAM_SIM_OP(R, N, P, need, fails) N,
    VELTRAM_PLATFORM_OPS(VELTRAM_SIM_OP)
#undef VELTRAM_SIM_OP
};

// Every call that fails on purpose: from the `Nth` call of `Operation`
// counted from when the fault was set (1 = the next), `Count` calls (0 =
// every one from then on) answer `Answer` instead of doing the operation.
// A call that answers so does nothing else, save what the answer itself
// says was done (a region whose map failed was still opened).
struct CallFault {
    Op Operation;
    int Nth;
    int64_t Answer;
    int Count;
    int Seen = 0;
};
constexpr int kEveryCall = 0;

// The simulator's operations, every one filled; the Context they expect is
// a Process. A test rig copies the table and puts in only the operations it
// answers itself.
extern const PlatformOps kOps;

struct World;
struct Computer;

struct Process {
    Computer* Host = nullptr;
    uint32_t Pid = 0;
    uint32_t Stamp = 0;   // new for every process, also one given a used id
    bool Loaded = false;
    Platform Os{};
    ProcessState State{};
    Station St{};
};

struct RegValue {
    uint32_t Type = 0;
    std::vector<uint8_t> Data;
};

struct Computer {
    World* W = nullptr;
    int Index = 0;
    SharedNodeState Shared{};

    // The interface addresses of this computer: binding to any other fails.
    std::vector<std::array<uint8_t, 4>> OwnAddrs;
    // What the host-name lookup returns (empty: it fails).
    std::vector<std::array<uint8_t, 4>> HostAddrs;

    // The named region (one per computer; the name is recorded).
    std::vector<uint8_t> Region;
    bool RegionExists = false;
    int RegionHandles = 0;
    std::string RegionName;
    // Loads come one at a time (as under the Linux layer's load lock).
    bool LoadsInTurn = false;
    // What steers the station: it outlives its processes, as its object
    // does. Made at the first owner's open, which several threads may race
    // to (the words inside are the core's to order).
    alignas(8) uint8_t Steering[256] = {};
    std::atomic<uint32_t> SteeringLength{0};

    // Sleeps on a word of the region: the channel of every sleep and every
    // wake, in order, and what runs while a process sleeps.
    std::vector<uint32_t> Waits;
    std::vector<uint32_t> Wakes;
    std::function<void()> DuringWait;

    // Key files by path, with who else may read them (kExposedGroup,
    // kExposedOthers), and the station's state file.
    struct SecretFile {
        std::string Text;
        uint32_t Exposure = 0;
    };
    std::map<std::string, SecretFile> Secrets;
    bool StateExists = false;
    std::string State;

    // The configuration file.
    bool ConfigExists = false;
    std::string Config;
    int ConfigReads = 0;

    // Notices shown, in order.
    std::vector<std::string> Notices;

    // Registry: lower-cased key path -> lower-cased value name -> value.
    std::map<std::string, std::map<std::string, RegValue>> Registry;
    int Family = kFamilyNt;
    int RegistryWrites = 0;
    // Every key path the library asked to open, as given, in order.
    std::vector<std::string> RegOpened;
    // The keys open now, by handle - 1: lower-cased path, "" once closed.
    std::vector<std::string> OpenKeys;

    // Restart requests.
    std::vector<std::string> Restarts;

    // Clock: the last SetLocalTime, and how many there were.
    int TimeSets = 0;
    SystemTime LastTimeSet{};

    // Calls of this computer's processes that fail on purpose.
    std::vector<CallFault> CallFaults;

    // Processors the library may run on, and its yields so far (each a
    // microsecond of the clock) with what runs during each.
    int32_t Processors = 4;
    int Yields = 0;
    std::function<void()> DuringYield;
    // SocketOpenAt calls so far.
    int OpensAt = 0;

    // The service thread.
    bool ThreadRunning = false;
    Process* ThreadOwner = nullptr;
    uint32_t Window = 0;
    // The holder of the owner's mark: one living process at most, as a
    // lock that the system drops when its holder ends.
    Process* OwnerMark = nullptr;

    uint64_t NextTickMs = 0;
    // What runs at each look of the service thread's poll.
    std::function<void()> DuringPoll;

    Process Procs[kMaxProcesses];

    // The service thread's loop as the real platforms run it, without its
    // sleep: delivers what the watched sockets hold and the tick when due,
    // then, for as long as the core asks it to poll, looks again a
    // microsecond later (running DuringPoll), at most `limit` looks.
    // Returns the looks it polled; ends once the thread is stopped.
    int RunServiceThread(int limit = 100000);

    // Loads the library into a new process of this computer (start-up
    // runs); `pid` 0 gives it an id of its own, another value reuses that
    // id (as a system does once its process has ended).
    Process* Load(uint32_t pid = 0);
    // Unloads it (shut-down runs); the last unload discards the shared
    // record and the region, as the real platforms do.
    void Unload(Process* p);
    // Ends the process without its shut-down, as a kill does: its sockets,
    // thread and mark go, the shared record keeps what it left.
    void Kill(Process* p);
    int LoadedCount() const;

    // From the `nth` call of `op` on (counted from now), `count` calls
    // (kEveryCall: all) answer `answer`; the next call is the first.
    void FailCall(Op op, int nth, int64_t answer, int count = 1);
    void ClearFaults() { CallFaults.clear(); }

    // Sets Key=Value in the configuration file, through the configuration
    // store (it must be writable).
    void SetConfig(const std::string& key, const std::string& value);

    void SetRegistry(const std::string& key, const std::string& name, uint32_t type,
                     const std::vector<uint8_t>& data);
    void SetRegistryString(const std::string& key, const std::string& name, const std::string& s,
                           uint32_t type = kRegSz);
    void SetRegistryDword(const std::string& key, const std::string& name, uint32_t value);
    // Value as text (up to its first zero), "" when absent.
    std::string RegistryString(const std::string& key, const std::string& name) const;
    bool HasRegistryValue(const std::string& key, const std::string& name) const;
};

struct Datagram {
    std::vector<uint8_t> Bytes;
    SockAddrIn From{};
};

struct SimSocket {
    bool Open = false;
    Computer* Host = nullptr;
    Process* Owner = nullptr;
    bool Bound = false;
    SockAddrIn Local{};
    int32_t Options[4] = {};
    bool Watched = false;
    int32_t Net = -1;   // the net its events are delivered as
    std::deque<Datagram> Inbox;
};

struct NetFaults {
    bool Cut = false;
    double Loss = 0;        // share of datagrams lost, per receiving socket
    double Duplicate = 0;   // share delivered twice
    double Reorder = 0;     // share delivered before the one queued ahead of it
    // Drops a chosen datagram (bytes, length) when it returns true.
    std::function<bool(const uint8_t*, int32_t)> DropIf;
};

struct SentRecord {
    int Net;   // 0 A, 1 B, -1 neither
    SockAddrIn From;
    SockAddrIn To;
    std::vector<uint8_t> Bytes;
};

struct World {
    World();
    ~World();

    uint64_t NowMs = 0;
    uint32_t NowUs = 0;   // microseconds past NowMs
    // Whether the last send failed for a handle that is no socket.
    bool LastGone = false;
    std::mt19937 Rng{12345};
    NetFaults Faults[2];
    std::vector<SimSocket> Sockets;
    std::vector<SentRecord> Sent;   // every datagram put on a wire, in order
    bool RecordSent = true;
    std::vector<std::unique_ptr<Computer>> Computers;

    // A computer with interfaces 198.51.100.<n> (net A) and 203.0.113.<n>
    // (net B), n = its index + 1. With `configure`, its configuration names
    // those addresses with 255.255.255.0 masks.
    Computer* AddComputer(bool configure = true);

    // Delivers waiting datagrams to their sockets' service threads, one
    // socket message each, until none is left (at most `limit`). Returns how
    // many messages were delivered.
    int Pump(int limit = 100000);
    // Advances the clock by one second and runs the supervision tick on every
    // running service thread, then pumps; `count` times.
    void Tick(int count = 1);
    // Moves the clock on by `us` microseconds.
    void AdvanceUs(uint32_t us);

    // Puts a raw datagram on net `net` to `to` as if sent from `from`.
    void Inject(int net, const std::vector<uint8_t>& bytes, const SockAddrIn& from,
                const SockAddrIn& to);

    // The socket record behind a handle, or null.
    SimSocket* Find(SocketHandle h);
    SocketHandle HandleOf(int index) const { return index + 3; }
    int OpenSocketCount(const Process* p) const;
};

// Address helpers.
SockAddrIn Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);
SockAddrIn NetAddr(int net, int host, uint16_t port);   // 198.51.100.host / 203.0.113.host
uint16_t PortOf(const SockAddrIn& a);

}  // namespace veltram::sim
