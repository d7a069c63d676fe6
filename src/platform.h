// The seam: everything the core asks of an operating system.
//
// The core never includes a system header. Each platform (Win32, POSIX, and
// the simulated one of the unit tests) has one constant table of its
// operations (PlatformOps) and keeps its state in one context record; a
// Platform joins the two. The core reaches the system only through the
// wrappers of shared/os.h. The records below are laid out as the wire and
// Winsock lay them out, so a platform copies them without translation.
#pragma once

#include <cstdint>

namespace veltram {

// The 16 bytes of a sockaddr_in.
struct SockAddrIn {
    uint16_t Family;   // 2 = AF_INET
    uint16_t Port;     // network byte order
    uint8_t Addr[4];   // text order: 192.168.1.5 is C0 A8 01 05
    uint8_t Zero[8];
};
static_assert(sizeof(SockAddrIn) == 16, "sockaddr_in is 16 bytes");

constexpr uint16_t kAfInet = 2;

// Local date and time, field for field a SYSTEMTIME.
struct SystemTime {
    uint16_t Year, Month, DayOfWeek, Day, Hour, Minute, Second, Milliseconds;
};
static_assert(sizeof(SystemTime) == 16, "SYSTEMTIME is 16 bytes");

// A socket as the shared records store it: valid only in the process that
// opened it. -1 is no socket.
using SocketHandle = int32_t;
constexpr SocketHandle kNoSocket = -1;

// SocketReceive: the datagram was longer than the buffer.
constexpr int32_t kReceiveTooLong = -2;

enum SocketOption : int32_t {
    kOptBroadcast = 1,    // SO_BROADCAST
    kOptRecvBuffer = 2,   // SO_RCVBUF
    kOptSendBuffer = 3,   // SO_SNDBUF
};

// Socket events as the event loop reports them: Winsock's FD_READ and
// FD_CLOSE in the low half, an error code in the high half.
constexpr int32_t kFdRead = 1;
constexpr int32_t kFdClose = 32;

// This process's view of a named region.
struct RegionMap {
    uint8_t* View;       // null when not mapped
    uint32_t Length;     // bytes the view really holds
    int32_t Existed;     // 1 when the region existed before this open
    intptr_t Handle;     // the platform's handle of the region (0 = none)
};

enum RegionResult : int32_t {
    kRegionOk = 0,
    kRegionCreateFailed = 1,   // the named region could not be created or opened
    kRegionMapFailed = 2,      // it exists but could not be mapped (Handle stays set)
};

enum ThreadStartResult : int32_t {
    kThreadStarted = 0,    // the thread runs and its event window exists
    kThreadNoEvent = 1,    // the start event could not be created
    kThreadNoThread = 2,   // the thread could not be created
    kThreadNoWindow = 3,   // the thread could not create the event window and has ended
};

enum NoticeLineResult : int32_t {
    kNoticeNotRedirected = 0,   // VELTRAM_NOTICES is not set
    kNoticeAppended = 1,
    kNoticeNotAppended = 2,     // set, but the line could not be written
};

enum WindowsFamilyKind : int32_t { kFamilyNt = 0, kFamily95 = 1 };

using RegKey = intptr_t;   // 0 = none
enum RegAccess : int32_t { kKeyRead = 1, kKeyAllAccess = 2 };
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegMultiSz = 7;

// Result of ConfigRead when there is no file, and when it cannot be used.
constexpr int32_t kConfigMissing = -1;
constexpr int32_t kConfigUnusable = -2;

// SecretFileRead's exposure: who else may read the file.
constexpr uint32_t kExposedGroup = 1;
constexpr uint32_t kExposedOthers = 2;

struct Platform;

// The operations, one row each: its result, its name, its parameters after
// the Platform, whether a platform may leave it out (null), and what it
// answers when it fails (what a table that refuses everything answers).
// Every operation is given the Platform it was called through, so that it
// finds its context record. The row generates the member of PlatformOps,
// the wrapper of shared/os.h, each layer's declaration and table entry, the
// simulator's Op and the tool's review table; comments inside the list are
// /* */ since the rows are one macro.
#define VELTRAM_PLATFORM_OPS(X)                                                                   \
    /* Process and time. */                                                                       \
    X(uint32_t, CurrentProcessId, (), needed, 0)                                                  \
    X(void, Sleep, (uint32_t milliseconds), needed, 0)                                            \
    X(void, GetLocalTime, (SystemTime * out), needed, 0)                                          \
    X(int32_t, SetLocalTime, (const SystemTime* time), needed, 0) /* 1 = set */                   \
    /* Milliseconds of a clock that only goes forward, whatever is done to the local time; it     \
       wraps after 49.7 days, so only differences mean anything. */                               \
    X(uint32_t, MonotonicMilliseconds, (), needed, 0)                                             \
    /* Microseconds of a clock that only goes forward, one clock for every process of the         \
       computer, so that a stamp taken in one process can be compared in another; only            \
       differences mean anything. */                                                              \
    X(uint64_t, MonotonicMicroseconds, (), needed, 0)                                             \
    /* Lets another thread that is ready run on this processor, if one is; returns at once        \
       otherwise. */                                                                              \
    X(void, YieldThread, (), needed, 0)                                                           \
    /* How many processors this process may run on (at least 1). */                               \
    X(int32_t, UsableProcessors, (), needed, 1)                                                   \
                                                                                                  \
    /* A notice the user must see; the core formats it. AppendNoticeLine appends the one-line     \
       form (line feed included) to the file named by VELTRAM_NOTICES, in one write: a            \
       NoticeLineResult. ShowNoticeBox shows the text in a modal box with OK and waits for it; a  \
       system without message boxes writes the one-line form to standard error instead. */        \
    X(int32_t, AppendNoticeLine, (const char* line, uint32_t length), needed, kNoticeNotAppended) \
    X(void, ShowNoticeBox, (const char* text, const char* line, uint32_t length), needed, 0)      \
                                                                                                  \
    /* The configuration file, read whole and replaced whole (atomically). ConfigRead returns     \
       the byte count, kConfigMissing or kConfigUnusable (for instance longer than `capacity`);   \
       ConfigWrite returns 0 on success. */                                                       \
    X(int32_t, ConfigRead, (char* buffer, uint32_t capacity), needed, kConfigUnusable)            \
    X(int32_t, ConfigWrite, (const char* data, uint32_t length), needed, -1)                      \
                                                                                                  \
    /* The named shared-memory region of the queues. A new region reads zero. */                  \
    X(int32_t, RegionOpen, (const char* name, uint32_t length, RegionMap* out), needed,           \
      kRegionCreateFailed)                                                                        \
    X(void, RegionClose, (RegionMap * map), needed, 0)                                            \
                                                                                                  \
    /* Datagram sockets (Winsock 1.1 semantics). Results: 0 or a byte count on success, -1        \
       (SOCKET_ERROR) on failure. NetStartup: 0, or the error code of WSAStartup. */              \
    X(int32_t, NetStartup, (), needed, -1)                                                        \
    X(void, NetCleanup, (), needed, 0)                                                            \
    X(SocketHandle, SocketOpen, (), needed, kNoSocket)                                            \
    /* Binds to `local`. The socket must then receive the datagrams sent to that address and the  \
       broadcasts of its net on that port, and send from that address. */                         \
    X(int32_t, SocketBind, (SocketHandle s, const SockAddrIn* local), needed, -1)                 \
    X(int32_t, SocketSetOption, (SocketHandle s, SocketOption option, int32_t value), needed, -1) \
    /* Reports FD_READ and FD_CLOSE of the socket to the service thread of `window`             \
       (WSAEventSelect), which delivers them as events of `net`: 0 and 1 for nets A and B, 2 and  \
       3 for the extra sockets of nets C and D. */                                                \
    X(int32_t, SocketWatch, (SocketHandle s, uint32_t window, int32_t net), needed, -1)           \
    /* Reads one datagram; -1 on error, kReceiveTooLong for a datagram longer than `capacity`     \
       (read and dropped, never handed on cut short). */                                          \
    X(int32_t, SocketReceive,                                                                     \
      (SocketHandle s, uint8_t * buffer, int32_t capacity, SockAddrIn * from), needed, -1)        \
    /* Reads up to `count` waiting datagrams in one call (recvmmsg): datagram i into `buffers` +  \
       i * `capacity`, its length into lengths[i] (-1 for one longer than `capacity`, which is    \
       dropped, never cut short) and its sender into from[i]. Returns how many were read, fewer   \
       than `count` only when no more was waiting; 0 when none was, -1 on error. Null on a        \
       system that reads one datagram per call. */                                                \
    X(int32_t, SocketReceiveMany,                                                                 \
      (SocketHandle s, uint8_t * buffers, int32_t capacity, int32_t count, int32_t * lengths,     \
       SockAddrIn * from),                                                                        \
      optional, -1)                                                                               \
    X(int32_t, SocketSendTo,                                                                      \
      (SocketHandle s, const uint8_t* data, int32_t length, const SockAddrIn* to), needed, -1)    \
    /* 1 when this thread's last failed socket call failed because the handle was no socket (any  \
       more): closed, or never opened; 0 for any other failure. */                                \
    X(int32_t, SocketGone, (), needed, 0)                                                         \
    /* Closes a socket that this process opened; ignores any other. */                            \
    X(void, SocketClose, (SocketHandle s), needed, 0)                                             \
    /* A socket of this process that may broadcast, bound to `local` with any port, so that it    \
       sends from that address. kNoSocket on failure. */                                          \
    X(SocketHandle, SocketOpenAt, (const SockAddrIn* local), needed, kNoSocket)                   \
    /* This host's addresses by name (gethostname, then gethostbyname), in the order of the       \
       lookup. Returns how many were written, -1 when it failed. */                               \
    X(int32_t, HostAddresses, (uint8_t(*addresses)[4], int32_t capacity), needed, -1)             \
                                                                                                  \
    /* The owner's mark: how other processes tell that the process running the service still      \
       lives. OwnerMarkTake makes this process its holder and gives this process's stamp (what    \
       tells it from a later process given the same id); 0 while another living process holds    \
       the mark. OwnerMarkRelease gives it up. OwnerAlive: 1 while process `pid` with that stamp  \
       lives and holds the mark, 0 once it has ended. */                                          \
    X(int32_t, OwnerMarkTake, (uint32_t * stamp), needed, 0)                                      \
    X(void, OwnerMarkRelease, (), needed, 0)                                                      \
    X(int32_t, OwnerAlive, (uint32_t pid, uint32_t stamp), needed, 0)                             \
    /* Whether a process of id `pid` exists on this computer: 0 once none does; 1 while one       \
       does, or when the system will not tell. */                                                 \
    X(int32_t, ProcessAlive, (uint32_t pid), needed, 1)                                           \
                                                                                                  \
    /* The service thread: started at the highest priority, it creates the event window,          \
       delivers its sockets' events to the core (OnNetsReadable for the nets to drain, OnNetRead  \
       for one datagram, OnNetEvent for a shut socket; OnSupervisionTick every 1000 ms) and runs  \
       until StopBrdThread. Start returns once the window exists or the thread has failed; never  \
       later: a ThreadStartResult. Stop ends the thread's loop (WM_DESTROY) and returns once it   \
       has handled it. */                                                                         \
    X(int32_t, StartBrdThread, (uint32_t * window), needed, kThreadNoThread)                      \
    X(void, StopBrdThread, (uint32_t window), needed, 0)                                          \
                                                                                                  \
    /* Registry (HKEY_LOCAL_MACHINE), the Windows family (a WindowsFamilyKind), and the restart.  \
       RegOpen: 0 when it failed. RegQuery reads a value into `buffer` (*size bytes offered,      \
       bytes stored on return) and its type. RegQuery and RegSet: 0 on success. StartRestart      \
       enables the shutdown privilege and starts a restart with a countdown: 1 when it was        \
       started. */                                                                                \
    X(int32_t, WindowsFamily, (), needed, kFamilyNt)                                              \
    X(RegKey, RegOpen, (const char* path, int32_t access), needed, 0)                             \
    X(int32_t, RegQuery,                                                                          \
      (RegKey key, const char* name, uint8_t* buffer, uint32_t* size, uint32_t* type), needed, 2) \
    X(int32_t, RegSet,                                                                            \
      (RegKey key, const char* name, uint32_t type, const uint8_t* data, uint32_t size), needed,  \
      2)                                                                                          \
    X(void, RegClose, (RegKey key), needed, 0)                                                    \
    X(int32_t, StartRestart, (const char* message, uint32_t seconds), needed, 0)                  \
                                                                                                  \
    /* Sleeping on a 32-bit word of shared memory, across processes. `channel` names the word     \
       the same way in every process (its address differs); each channel has at most one          \
       sleeper. WaitOnWord returns at once while *word differs from `expected`, else sleeps until \
       WakeWord on that channel or `milliseconds`: 0 when the time ran out, 1 otherwise (a wake,  \
       a changed word, or a wake meant for an earlier sleeper). The waker changes the word before \
       it calls WakeWord. */                                                                      \
    X(int32_t, WaitOnWord,                                                                        \
      (const uint32_t* word, uint32_t expected, uint32_t milliseconds, uint32_t channel), needed, \
      0)                                                                                          \
    X(void, WakeWord, (uint32_t * word, uint32_t channel), needed, 0)                             \
    /* The object of what steers the station (StationSteering): `length` bytes that only the      \
       station's user may write and its group may read. `writable` (the service's owner) creates  \
       it when missing and maps it to write; any other process maps it to read only, and fails    \
       while it is missing. A RegionResult; closed with RegionClose. */                            \
    X(int32_t, SteeringOpen, (uint32_t length, int32_t writable, RegionMap* out), needed,         \
      kRegionCreateFailed)                                                                        \
    /* The authenticated plant. SecretFileRead reads a key file whole, as ConfigRead reads the    \
       configuration (the same results), and tells who else may read it: kExposedGroup,           \
       kExposedOthers (0 where the system does not say). StateRead and StateWrite read and        \
       replace whole the station's state file beside the configuration (its run and the runs      \
       it heard). MacOpen keys a handle of the system's crypto library for HMAC-SHA-256           \
       (0 = opened); MacCompute gives a 32-byte MAC with it (0 = done). One thread at a time      \
       uses a handle. SecretFileStamp tells, without reading it, what a key file is now: a      \
       value of its identity, size, times and mode that changes when the file is written,         \
       replaced or made readable to others (0 = told, kConfigMissing when it does not exist). */  \
    X(int32_t, SecretFileRead,                                                                    \
      (const char* path, char* buffer, uint32_t capacity, uint32_t* exposure), needed,            \
      kConfigUnusable)                                                                            \
    X(int32_t, SecretFileStamp, (const char* path, uint64_t* stamp), needed, kConfigUnusable)     \
    X(int32_t, StateRead, (char* buffer, uint32_t capacity), needed, kConfigUnusable)             \
    X(int32_t, StateWrite, (const char* data, uint32_t length), needed, -1)                       \
    X(int32_t, MacOpen, (const uint8_t* key, uint32_t length, intptr_t* handle), needed, -1)      \
    X(int32_t, MacCompute,                                                                        \
      (intptr_t handle, const uint8_t* data, uint32_t length, uint8_t* out), needed, -1)          \
    X(void, MacClose, (intptr_t handle), needed, 0)

// A row's parameters with the Platform in front.
#define VELTRAM_SEAM_PARAMS(...) (Platform* __VA_OPT__(, ) __VA_ARGS__)

// The type of each operation's function: seam::Sleep is void(Platform*,
// uint32_t milliseconds).
namespace seam {
#define VELTRAM_SEAM_TYPE(R, N, P, need, fails) using N = R VELTRAM_SEAM_PARAMS P;
VELTRAM_PLATFORM_OPS(VELTRAM_SEAM_TYPE)
#undef VELTRAM_SEAM_TYPE
}  // namespace seam

// One table per platform, never changed once built.
struct PlatformOps {
#define VELTRAM_SEAM_MEMBER(R, N, P, need, fails) seam::N* N;
    VELTRAM_PLATFORM_OPS(VELTRAM_SEAM_MEMBER)
#undef VELTRAM_SEAM_MEMBER
};

// Whether an operation may be null in a table (only where its row says so).
constexpr bool kSeamOpNeeded_needed = true;
constexpr bool kSeamOpNeeded_optional = false;
// Whether a table's member is null, as far as the compiler can tell: a
// function's address compares unequal to null, but a build with the
// undefined-behaviour sanitizer will not fold that comparison, and only a
// null member is then known to be null.
template <typename F>
constexpr bool SeamMemberNull(F* f) {
    return __builtin_constant_p(f == nullptr) && f == nullptr;
}
// True when every operation that must be there is: each table is checked
// with it at compile time (static_assert(SeamTableComplete(kOps))).
constexpr bool SeamTableComplete(const PlatformOps& ops) {
#define VELTRAM_SEAM_NULL(R, N, P, need, fails) || (kSeamOpNeeded_##need && SeamMemberNull(ops.N))
    return !(false VELTRAM_PLATFORM_OPS(VELTRAM_SEAM_NULL));
#undef VELTRAM_SEAM_NULL
}

// A layer's declaration of the operations it must have, and its table
// entries: a layer names its functions as the rows name the operations,
// and declares an optional one itself (or a null constant of its name).
#define VELTRAM_SEAM_DECLARE(R, N, P, need, fails) VELTRAM_SEAM_DECLARE_##need(N)
#define VELTRAM_SEAM_DECLARE_needed(N) seam::N N;
#define VELTRAM_SEAM_DECLARE_optional(N)
#define VELTRAM_SEAM_ENTRY(R, N, P, need, fails) .N = N,

// What the core is given: a platform's table and its context record.
//
// Context is the one record of the platform's state for the station it
// serves, and each platform keeps its state there:
//   Linux       posix::Layer: the station the service thread delivers to, the
//               event loop, the sockets it opened, the open registry keys and
//               the registry file's buffer, the owner mark's descriptor.
//   Win32       win32::Layer: the watched sockets with their generations, the
//               wake events, the owner's process handle, the service thread.
//   simulator   sim::Process: one simulated process of a simulated computer.
// What stays outside it is the process's one station itself (the block or
// the DLL's shared section, and what the exports reach without a context).
struct Platform {
    const PlatformOps* Ops;
    void* Context;
};

}  // namespace veltram
