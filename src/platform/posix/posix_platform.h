// The Linux platform layer: the seam's operations translated into POSIX
// and Linux calls. Behaviour lives in the core; this layer only does what
// an operating system call does on Windows.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>
#include <pthread.h>

#include <cstddef>

#include "platform.h"
#include "platform/posix/lookups.h"
#include "platform/posix/registry_file.h"
#include "shared/node_state.h"

namespace veltram {
namespace posix {

constexpr int kSocketSlots = 64;
constexpr int kOpenKeys = 16;

// A socket this layer opened (sockets.cpp).
struct SocketEntry {
    int InUse;
    int Fd;
    uint32_t Generation;   // new for every socket the slot holds
    int Watched;           // registered with the event thread
    int32_t Net;           // the net its events are delivered as
    in_addr Local;         // source of every send; 0.0.0.0: the system's choice
    int IfIndex;           // interface of Local, 0 when none was looked up
    int SendOnly;          // a non-owner's socket (SocketOpenAt)
    sockaddr_in Peer;      // what a send-only socket is connected to; port 0: none yet
    sockaddr_in Last;      // where its last send went
};

// An open key of the registry stand-in (registry.cpp).
struct OpenKey {
    int InUse;
    int32_t Access;
    char Path[kPathMax];
};

// The service thread and what it waits on (event_thread.cpp).
struct EventLoop {
    int Running;       // a thread exists and owns the descriptors below
    int Started;       // the thread has reported that it runs
    uint32_t Window;   // token of the running thread, 0 = none
    int Epoll, Timer, Stop;
    pthread_t Thread;
};

// The layer's state for the station it serves: what Context points to.
// One per process in the library (library_main.cpp); a test of the layer
// makes its own. Each part has its own lock.
struct Layer {
    Station* St = nullptr;   // the station the service thread delivers to

    EventLoop Loop = {0, 0, 0, -1, -1, -1, {}};
    uint32_t LastWindow = 0;
    pthread_mutex_t LoopLock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t LoopCond = PTHREAD_COND_INITIALIZER;
    // Recursive: a socket closed while its own event is delivered (FD_CLOSE,
    // or a socket the core no longer knows) is closed on that thread.
    pthread_mutex_t Delivery = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

    SocketEntry Sockets[kSocketSlots] = {};
    pthread_mutex_t SocketLock = PTHREAD_MUTEX_INITIALIZER;

    OpenKey Keys[kOpenKeys] = {};
    pthread_mutex_t KeyLock = PTHREAD_MUTEX_INITIALIZER;
    // One file buffer for all readers and writers of the registry file.
    RegistryText File = {};
    char Out[kRegistryFileMax] = {};
    pthread_mutex_t FileLock = PTHREAD_MUTEX_INITIALIZER;

    int OwnerMarkFd = -1;   // this process's descriptor of the owner's mark
    int OwnerMarkHeld = 0;  // 1 while this process holds it
    pthread_mutex_t OwnerMarkLock = PTHREAD_MUTEX_INITIALIZER;
};

// Fills `os` with this layer's table and `layer` as its context, serving
// station `st`.
void FillPlatform(Platform* os, Layer* layer, Station* st);
inline Layer* LayerOf(Platform* os) { return static_cast<Layer*>(os->Context); }

// The operations, one function per row of VELTRAM_PLATFORM_OPS, named as
// the row names it. Each group lives in one file: os_ops.cpp process, time,
// notices, configuration file, named region and sleeping on its words;
// station_objects.cpp the owner's mark; sockets.cpp datagram sockets and the
// host's addresses (lookups.cpp the lookup by name); event_thread.cpp the
// service thread; registry.cpp the registry stand-in, the Windows family
// and the restart.
VELTRAM_PLATFORM_OPS(VELTRAM_SEAM_DECLARE)
seam::SocketReceiveMany SocketReceiveMany;   // recvmmsg

// What else each file gives the layer and the tool.

// os_ops.cpp.

// Removes the named region, so the next open creates it afresh.
void RegionRemove(const char* name);
// Replaces `path` by `length` bytes of `data`: a temporary file in the same
// directory, flushed, then renamed over it, keeping the old file's mode.
// 0 on success.
int32_t ReplaceFile(const char* path, const char* data, uint32_t length);
// The folder that holds `path` ("." for a bare name).
void ParentFolder(const char* path, char* out, size_t size);

// auth_ops.cpp: key files, the state file, and libgcrypt's MACs.
int32_t SecretFileRead(Platform*, const char* path, char* buffer, uint32_t capacity,
                       uint32_t* exposure);
int32_t SecretFileStamp(Platform*, const char* path, uint64_t* stamp);
int32_t StateRead(Platform*, char* buffer, uint32_t capacity);
int32_t StateWrite(Platform*, const char* data, uint32_t length);
int32_t MacOpen(Platform*, const uint8_t* key, uint32_t length, intptr_t* handle);
int32_t MacCompute(Platform*, intptr_t handle, const uint8_t* data, uint32_t length, uint8_t* out);
void MacClose(Platform*, intptr_t handle);

// station_objects.cpp: the station's objects in /dev/shm and the owner's mark.
// Opens the shared-memory object `name` ("/veltram.node"), making it when
// missing, so that only this station's users can touch it (see the file).
// The descriptor, or -1 after a notice that says why (none when `quiet`).
int OpenStationObject(Platform*, const char* name, bool* created, bool quiet,
                      mode_t mode = 0660);
// The station's group (VELTRAM_GROUP, else `veltram` where it exists);
// false when there is none and the creator's group stays.
bool StationGroup(gid_t* gid);
// Gives a new object of `length` bytes its memory now (posix_fallocate), so
// that a full /dev/shm is a refusal here and never a SIGBUS later: 0, or
// the error, after a notice that names `path` and it.
int ReserveObject(Platform*, int fd, const char* path, uint64_t length, bool quiet);
// Opens this process's descriptor of the mark (at load, under the load
// lock), and closes it, dropping the mark (at unload).
void OpenOwnerMark(Platform*);
void CloseOwnerMark(Layer* layer);

// sockets.cpp: closes every socket this process still holds (at unload).
void CloseAllSockets(Layer* layer);

// event_thread.cpp: stops the service thread of this process, if one runs (at unload).
void StopBrdThreadForUnload(Layer* layer);
// Used by sockets.cpp: adds or removes a socket on the running thread's
// wait set. `key` comes back with every event. 0 on success.
int32_t WatchAdd(Layer* layer, uint32_t window, int fd, uint64_t key);
void WatchRemove(Layer* layer, int fd);
// Held while an event is delivered; SocketClose takes it so that no event
// for a closed (and perhaps reused) descriptor is delivered after it.
void LockDelivery(Layer* layer);
void UnlockDelivery(Layer* layer);
// Called by the thread with the key of a readable or failed socket, with
// the delivery lock held: tells the socket and the net it was watched as,
// or false when the socket is no longer watched.
bool WatchedNet(Layer* layer, uint64_t key, SocketHandle* socket, int32_t* net);

}  // namespace posix
}  // namespace veltram
