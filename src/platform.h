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

struct Platform;

// The operations, one table per platform, never changed once built. Every
// operation is given the Platform it was called through, so that it finds
// its context record.
struct PlatformOps {
    // Process and time.
    uint32_t (*CurrentProcessId)(Platform*);
    void (*Sleep)(Platform*, uint32_t milliseconds);
    void (*GetLocalTime)(Platform*, SystemTime* out);
    int32_t (*SetLocalTime)(Platform*, const SystemTime* time);   // 1 = set
    // Milliseconds of a clock that only goes forward, whatever is done to the
    // local time; it wraps after 49.7 days, so only differences mean anything.
    uint32_t (*MonotonicMilliseconds)(Platform*);
    // Microseconds of a clock that only goes forward, one clock for every
    // process of the computer, so that a stamp taken in one process can be
    // compared in another; only differences mean anything.
    uint64_t (*MonotonicMicroseconds)(Platform*);
    // Lets another thread that is ready run on this processor, if one is;
    // returns at once otherwise.
    void (*YieldThread)(Platform*);
    // How many processors this process may run on (at least 1).
    int32_t (*UsableProcessors)(Platform*);

    // A notice the user must see; the core formats it. AppendNoticeLine
    // appends the one-line form (line feed included) to the file named by
    // VELTRAM_NOTICES, in one write: a NoticeLineResult. ShowNoticeBox shows
    // the text in a modal box with OK and waits for it; a system without
    // message boxes writes the one-line form to standard error instead.
    int32_t (*AppendNoticeLine)(Platform*, const char* line, uint32_t length);
    void (*ShowNoticeBox)(Platform*, const char* text, const char* line, uint32_t length);

    // The configuration file, read whole and replaced whole (atomically).
    // ConfigRead returns the byte count, kConfigMissing or kConfigUnusable
    // (for instance longer than `capacity`); ConfigWrite returns 0 on success.
    int32_t (*ConfigRead)(Platform*, char* buffer, uint32_t capacity);
    int32_t (*ConfigWrite)(Platform*, const char* data, uint32_t length);

    // The named shared-memory region of the queues. A new region reads zero.
    int32_t (*RegionOpen)(Platform*, const char* name, uint32_t length, RegionMap* out);
    void (*RegionClose)(Platform*, RegionMap* map);

    // Datagram sockets (Winsock 1.1 semantics). Results: 0 or a byte count
    // on success, -1 (SOCKET_ERROR) on failure.
    int32_t (*NetStartup)(Platform*);   // 0, or the error code of WSAStartup
    void (*NetCleanup)(Platform*);
    SocketHandle (*SocketOpen)(Platform*);
    // Binds to `local`. The socket must then receive the datagrams sent to
    // that address and the broadcasts of its net on that port, and send from
    // that address.
    int32_t (*SocketBind)(Platform*, SocketHandle, const SockAddrIn* local);
    int32_t (*SocketSetOption)(Platform*, SocketHandle, SocketOption, int32_t value);
    // Reports FD_READ and FD_CLOSE of the socket to the event window's
    // thread (WSAAsyncSelect), which delivers them as events of `net`: 0 and
    // 1 for nets A and B, 2 and 3 for the extra sockets of nets C and D.
    int32_t (*SocketWatch)(Platform*, SocketHandle, uint32_t window, int32_t net);
    // Reads one datagram; -1 on error, kReceiveTooLong for a datagram longer
    // than `capacity` (read and dropped, never handed on cut short).
    int32_t (*SocketReceive)(Platform*, SocketHandle, uint8_t* buffer, int32_t capacity,
                             SockAddrIn* from);
    // Reads up to `count` waiting datagrams in one call (recvmmsg): datagram
    // i into `buffers` + i * `capacity`, its length into lengths[i] (-1 for
    // one longer than `capacity`, which is dropped, never cut short) and its
    // sender into from[i]. Returns how many were read, fewer than `count`
    // only when no more was waiting; 0 when none was, -1 on error. Null on a
    // system that reads one datagram per notification.
    int32_t (*SocketReceiveMany)(Platform*, SocketHandle, uint8_t* buffers, int32_t capacity,
                                 int32_t count, int32_t* lengths, SockAddrIn* from);
    int32_t (*SocketSendTo)(Platform*, SocketHandle, const uint8_t* data, int32_t length,
                            const SockAddrIn* to);
    // 1 when this thread's last failed socket call failed because the
    // handle was no socket (any more): closed, or never opened; 0 for any
    // other failure.
    int32_t (*SocketGone)(Platform*);
    // Closes a socket that this process opened; ignores any other.
    void (*SocketClose)(Platform*, SocketHandle);
    // A socket of this process that may broadcast, bound to `local` with
    // any port, so that it sends from that address. kNoSocket on failure.
    SocketHandle (*SocketOpenAt)(Platform*, const SockAddrIn* local);
    // This host's addresses by name (gethostname, then gethostbyname), in the
    // order of the lookup. Returns how many were written, -1 when it failed.
    int32_t (*HostAddresses)(Platform*, uint8_t (*addresses)[4], int32_t capacity);

    // The owner's mark: how other processes tell that the process running
    // the service still lives. OwnerMarkTake makes this process its holder
    // and gives this process's stamp (what tells it from a later process
    // given the same id); 0 while another living process holds the mark.
    // OwnerMarkRelease gives it up. OwnerAlive: 1 while process `pid` with
    // that stamp lives and holds the mark, 0 once it has ended.
    int32_t (*OwnerMarkTake)(Platform*, uint32_t* stamp);
    void (*OwnerMarkRelease)(Platform*);
    int32_t (*OwnerAlive)(Platform*, uint32_t pid, uint32_t stamp);
    // Whether a process of id `pid` exists on this computer: 0 once none
    // does; 1 while one does, or when the system will not tell.
    int32_t (*ProcessAlive)(Platform*, uint32_t pid);

    // The service thread: started at the highest priority, it creates the
    // event window, delivers the window's events to the core (OnNetEvent for
    // one notification, or OnNetsReadable for the nets a poll found ready;
    // OnSupervisionTick every 1000 ms) and runs until StopBrdThread. Start
    // returns once the window exists or the thread has failed; never later.
    int32_t (*StartBrdThread)(Platform*, uint32_t* window);   // ThreadStartResult
    // Ends the thread's loop (WM_DESTROY) and returns once it has handled it.
    void (*StopBrdThread)(Platform*, uint32_t window);

    // Registry (HKEY_LOCAL_MACHINE), the Windows family, and the restart.
    int32_t (*WindowsFamily)(Platform*);   // WindowsFamilyKind
    RegKey (*RegOpen)(Platform*, const char* path, int32_t access);   // 0 = failed
    // Reads a value into `buffer` (*size bytes offered, bytes stored on
    // return) and its type. 0 on success.
    int32_t (*RegQuery)(Platform*, RegKey, const char* name, uint8_t* buffer, uint32_t* size,
                        uint32_t* type);
    int32_t (*RegSet)(Platform*, RegKey, const char* name, uint32_t type, const uint8_t* data,
                      uint32_t size);   // 0 on success
    void (*RegClose)(Platform*, RegKey);
    // Enables the shutdown privilege and starts a restart with a countdown.
    // 1 when the restart was started.
    int32_t (*StartRestart)(Platform*, const char* message, uint32_t seconds);

    // Sleeping on a 32-bit word of shared memory, across processes. `channel`
    // names the word the same way in every process (its address differs);
    // each channel has at most one sleeper. WaitOnWord returns at once while
    // *word differs from `expected`, else sleeps until WakeWord on that
    // channel or `milliseconds`: 0 when the time ran out, 1 otherwise (a
    // wake, a changed word, or a wake meant for an earlier sleeper). The
    // waker changes the word before it calls WakeWord.
    int32_t (*WaitOnWord)(Platform*, const uint32_t* word, uint32_t expected,
                          uint32_t milliseconds, uint32_t channel);
    void (*WakeWord)(Platform*, uint32_t* word, uint32_t channel);

    // The authenticated plant. SecretFileRead reads a key file whole, as
    // ConfigRead reads the configuration (the same results), and tells who
    // else may read it: kExposedGroup, kExposedOthers (0 where the system
    // does not say).
    int32_t (*SecretFileRead)(Platform*, const char* path, char* buffer, uint32_t capacity,
                              uint32_t* exposure);
    // The station's state file beside the configuration (its run and the
    // runs it heard), read and replaced whole as the configuration is.
    int32_t (*StateRead)(Platform*, char* buffer, uint32_t capacity);
    int32_t (*StateWrite)(Platform*, const char* data, uint32_t length);
    // HMAC-SHA-256 of the system's crypto library: a handle keyed once
    // (0 = opened), then a 32-byte MAC per call (0 = done). One thread at a
    // time uses a handle.
    int32_t (*MacOpen)(Platform*, const uint8_t* key, uint32_t length, intptr_t* handle);
    int32_t (*MacCompute)(Platform*, intptr_t handle, const uint8_t* data, uint32_t length,
                          uint8_t* out);
    void (*MacClose)(Platform*, intptr_t handle);
};

// SecretFileRead's exposure.
constexpr uint32_t kExposedGroup = 1;
constexpr uint32_t kExposedOthers = 2;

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
