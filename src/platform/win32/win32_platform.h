// The Win32 platform layer: the seam's operations as Windows, Winsock 1.1
// and the registry provide them. One station per process. Behaviour lives
// in the core; this layer only translates into the system's calls.
#pragma once

#include <winsock.h>
#include <windows.h>

#include <cstdint>

#include "platform.h"

namespace veltram {
namespace win32 {

static_assert(sizeof(SystemTime) == sizeof(SYSTEMTIME), "SYSTEMTIME layout");
static_assert(sizeof(SockAddrIn) == sizeof(sockaddr_in), "sockaddr_in layout");
static_assert(sizeof(SOCKET) == sizeof(SocketHandle), "a socket fits the shared records");
static_assert(sizeof(HWND) == sizeof(uint32_t), "a window handle fits the shared records");

constexpr int kWatchedNets = 4;
constexpr uint32_t kWakeChannels = 128;

// The owner's process handle, kept open once it is found to be the owner
// asked about: Windows gives its id to no other process while a handle is
// open, so each later question is one WaitForSingleObject.
struct OwnerHandle {
    uint32_t Pid;
    uint32_t Stamp;
    HANDLE Process;   // null while none is kept
};

// The layer's state for this process's station: what Context points to.
struct Layer {
    // The socket watched for each net and the generation of that watch,
    // as one word (generation << 32 | socket), so that a notification,
    // which names its socket and its watch, reaches the core as its net's,
    // and one from an earlier watch is told apart. Written by SocketWatch
    // and SocketClose, read by the window procedure on the service thread.
    uint64_t Watched[kWatchedNets];
    // One wake event per channel, opened on first use (sleeping on words).
    HANDLE WakeEvents[kWakeChannels];
    // The owner's process as last asked about, under its lock.
    OwnerHandle Owner;
    CRITICAL_SECTION OwnerLock;
    LONG OwnerLockReady;   // 0 none, 1 being set up, 2 ready
    // The running service thread, so that a stop can wait for its end.
    HANDLE Thread;
    DWORD ThreadId;
};

// Fills `os` with this layer's table and `layer` as its context.
void FillPlatform(Platform* os, Layer* layer);
inline Layer* LayerOf(Platform* os) { return static_cast<Layer*>(os->Context); }

inline SOCKET ToSocket(SocketHandle s) { return static_cast<SOCKET>(static_cast<uint32_t>(s)); }
inline SocketHandle FromSocket(SOCKET s) {
    return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}
inline HWND ToWindow(uint32_t w) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(w)); }

// The operations, one group per file.

// os_ops.cpp: process, time, notices, configuration file, named region and
// sleeping on its words.
uint32_t CurrentProcessId(Platform*);
void Sleep(Platform*, uint32_t milliseconds);
void GetLocalTime(Platform*, SystemTime* out);
int32_t SetLocalTime(Platform*, const SystemTime* time);
uint32_t MonotonicMilliseconds(Platform*);
uint64_t MonotonicMicroseconds(Platform*);
void YieldThread(Platform*);
int32_t UsableProcessors(Platform*);
int32_t AppendNoticeLine(Platform*, const char* line, uint32_t length);
void ShowNoticeBox(Platform*, const char* text, const char* line, uint32_t length);
int32_t ConfigRead(Platform*, char* buffer, uint32_t capacity);
// The configuration file: the one VELTRAM_CONFIG names, or veltram.conf in
// %ProgramData%\Veltram; false when no path can be made (a name of
// MAX_PATH or more, no ProgramData). `folder` gets the directory that holds
// it (both MAX_PATH bytes). The tool finds and reads it with these too.
bool ConfigPath(char* path, char* folder, bool* isDefault);
// The byte count, kConfigMissing or kConfigUnusable.
int32_t ReadConfigFile(const char* path, char* buffer, uint32_t capacity);
int32_t ConfigWrite(Platform*, const char* data, uint32_t length);
// Replaces `path` (in `folder`) by `length` bytes of `data` in one step. 0 on success.
int32_t ReplaceFileIn(const char* path, const char* folder, const char* data, uint32_t length);
int32_t RegionOpen(Platform*, const char* name, uint32_t length, RegionMap* out);
void RegionClose(Platform*, RegionMap* map);
int32_t WaitOnWord(Platform*, const uint32_t* word, uint32_t expected, uint32_t milliseconds,
                   uint32_t channel);
void WakeWord(Platform*, uint32_t* word, uint32_t channel);
// Closes the events that waiting readers of this process opened (at unload).
void CloseWakeEvents(Layer* layer);

// auth_ops.cpp: key files, the state file, and the MACs of libgcrypt's DLL.
int32_t SecretFileRead(Platform*, const char* path, char* buffer, uint32_t capacity,
                       uint32_t* exposure);
int32_t StateRead(Platform*, char* buffer, uint32_t capacity);
int32_t StateWrite(Platform*, const char* data, uint32_t length);
int32_t MacOpen(Platform*, const uint8_t* key, uint32_t length, intptr_t* handle);
int32_t MacCompute(Platform*, intptr_t handle, const uint8_t* data, uint32_t length, uint8_t* out);
void MacClose(Platform*, intptr_t handle);

// station_objects.cpp: the owner's mark.
int32_t OwnerMarkTake(Platform*, uint32_t* stamp);
void OwnerMarkRelease(Platform*);
int32_t OwnerAlive(Platform*, uint32_t pid, uint32_t stamp);
int32_t ProcessAlive(Platform*, uint32_t pid);

// sockets.cpp: datagram sockets and the host's addresses.
int32_t NetStartup(Platform*);
void NetCleanup(Platform*);
SocketHandle SocketOpen(Platform*);
int32_t SocketBind(Platform*, SocketHandle, const SockAddrIn* local);
int32_t SocketSetOption(Platform*, SocketHandle, SocketOption, int32_t value);
int32_t SocketWatch(Platform*, SocketHandle, uint32_t window, int32_t net);
int32_t SocketReceive(Platform*, SocketHandle, uint8_t* buffer, int32_t capacity, SockAddrIn* from);
int32_t SocketSendTo(Platform*, SocketHandle, const uint8_t* data, int32_t length,
                     const SockAddrIn* to);
int32_t SocketGone(Platform*);
void SocketClose(Platform*, SocketHandle);
SocketHandle SocketOpenAt(Platform*, const SockAddrIn* local);
int32_t HostAddresses(Platform*, uint8_t (*addresses)[4], int32_t capacity);
// Used by event_thread.cpp: the net a socket notification is for, or false
// when it comes from a watch that has ended (a socket since closed, whose
// handle value may already name another socket: it is left alone).
bool WatchedNet(Layer* layer, UINT message, SOCKET socket, int32_t* net);
// The window messages of socket notifications: one per net and generation.
constexpr UINT kMsgSocketFirst = WM_USER + 16;
constexpr uint32_t kMsgGenerations = 256;
constexpr UINT kMsgSocketLast = kMsgSocketFirst + kMsgGenerations * kWatchedNets - 1;

// event_thread.cpp: the service thread and its event window.
int32_t StartBrdThread(Platform*, uint32_t* window);
void StopBrdThread(Platform*, uint32_t window);

// registry.cpp: the registry, the Windows family and the restart.
int32_t WindowsFamily(Platform*);
RegKey RegOpen(Platform*, const char* path, int32_t access);
int32_t RegQuery(Platform*, RegKey, const char* name, uint8_t* buffer, uint32_t* size,
                 uint32_t* type);
int32_t RegSet(Platform*, RegKey, const char* name, uint32_t type, const uint8_t* data,
               uint32_t size);
void RegClose(Platform*, RegKey);
int32_t StartRestart(Platform*, const char* message, uint32_t seconds);

}  // namespace win32
}  // namespace veltram
