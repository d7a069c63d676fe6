// The Win32 platform layer: the seam's operations as Windows, Winsock 2
// and the registry provide them. One station per process. Behaviour lives
// in the core; this layer only translates into the system's calls.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>

#include "platform.h"
#include "platform/win32/lookups.h"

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
    // The socket watched for each net (INVALID_SOCKET for none), which the
    // service thread reads when the net's event is set.
    // Written by SocketWatch and SocketClose, read by the service thread.
    uint32_t Watched[kWatchedNets];
    // The running service thread's event of each net (WSAEventSelect),
    // null while none runs. The thread makes and closes them.
    HANDLE NetEvents[kWatchedNets];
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

// The operations, one function per row of VELTRAM_PLATFORM_OPS, named as
// the row names it. Each group lives in one file: os_ops.cpp process, time,
// notices, configuration file, named region and sleeping on its words;
// station_objects.cpp the owner's mark; sockets.cpp datagram sockets and the
// host's addresses (lookups.cpp the lookup by name); event_thread.cpp the
// service thread and its event window; registry.cpp the registry, the
// Windows family and the restart.
VELTRAM_PLATFORM_OPS(VELTRAM_SEAM_DECLARE)
// One datagram per read: Winsock has no call that reads several.
constexpr seam::SocketReceiveMany* SocketReceiveMany = nullptr;

// What else each file gives the layer and the tool.

// os_ops.cpp.
// Closes the events that waiting readers of this process opened (at unload).
void CloseWakeEvents(Layer* layer);
// Replaces `path` (in `folder`) by `length` bytes of `data` in one step
// (the configuration, the state file). 0 on success.
int32_t ReplaceFileIn(const char* path, const char* folder, const char* data, uint32_t length);

// sockets.cpp, used by event_thread.cpp: the socket watched for `net` now,
// INVALID_SOCKET when none is (never watched, or closed since).
SOCKET WatchedSocket(Layer* layer, int32_t net);

}  // namespace win32
}  // namespace veltram
