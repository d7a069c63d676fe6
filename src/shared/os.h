// The one door to the platform: every call the core makes to the system goes
// through these wrappers, never through the Platform record's members. One
// place to see what the core asks of a system, and one place to change how
// it is asked.
#pragma once

#include "platform.h"

namespace veltram {

// Process and time.
inline uint32_t OsCurrentProcessId(Platform* os) { return os->CurrentProcessId(os); }
inline void OsSleep(Platform* os, uint32_t milliseconds) { os->Sleep(os, milliseconds); }
inline void OsGetLocalTime(Platform* os, SystemTime* out) { os->GetLocalTime(os, out); }
inline int32_t OsSetLocalTime(Platform* os, const SystemTime* time) {
    return os->SetLocalTime(os, time);
}
inline uint32_t OsMonotonicMilliseconds(Platform* os) { return os->MonotonicMilliseconds(os); }

// Notices.
inline int32_t OsAppendNoticeLine(Platform* os, const char* line, uint32_t length) {
    return os->AppendNoticeLine(os, line, length);
}
inline void OsShowNoticeBox(Platform* os, const char* text, const char* line, uint32_t length) {
    os->ShowNoticeBox(os, text, line, length);
}

// The configuration file.
inline int32_t OsConfigRead(Platform* os, char* buffer, uint32_t capacity) {
    return os->ConfigRead(os, buffer, capacity);
}
inline int32_t OsConfigWrite(Platform* os, const char* data, uint32_t length) {
    return os->ConfigWrite(os, data, length);
}

// The named region.
inline int32_t OsRegionOpen(Platform* os, const char* name, uint32_t length, RegionMap* out) {
    return os->RegionOpen(os, name, length, out);
}
inline void OsRegionClose(Platform* os, RegionMap* map) { os->RegionClose(os, map); }

// Sockets.
inline int32_t OsNetStartup(Platform* os) { return os->NetStartup(os); }
inline void OsNetCleanup(Platform* os) { os->NetCleanup(os); }
inline SocketHandle OsSocketOpen(Platform* os) { return os->SocketOpen(os); }
inline int32_t OsSocketBind(Platform* os, SocketHandle s, const SockAddrIn* local) {
    return os->SocketBind(os, s, local);
}
inline int32_t OsSocketSetOption(Platform* os, SocketHandle s, SocketOption option,
                                 int32_t value) {
    return os->SocketSetOption(os, s, option, value);
}
inline int32_t OsSocketWatch(Platform* os, SocketHandle s, uint32_t window, int32_t net) {
    return os->SocketWatch(os, s, window, net);
}
inline int32_t OsSocketReceive(Platform* os, SocketHandle s, uint8_t* buffer, int32_t capacity,
                               SockAddrIn* from) {
    return os->SocketReceive(os, s, buffer, capacity, from);
}
// Whether this system reads a few datagrams in one call (OsSocketReceiveMany).
inline bool OsReceivesMany(const Platform* os) { return os->SocketReceiveMany != nullptr; }
inline int32_t OsSocketReceiveMany(Platform* os, SocketHandle s, uint8_t* buffers,
                                   int32_t capacity, int32_t count, int32_t* lengths,
                                   SockAddrIn* from) {
    return os->SocketReceiveMany(os, s, buffers, capacity, count, lengths, from);
}
inline int32_t OsSocketSendTo(Platform* os, SocketHandle s, const uint8_t* data, int32_t length,
                              const SockAddrIn* to) {
    return os->SocketSendTo(os, s, data, length, to);
}
inline void OsSocketClose(Platform* os, SocketHandle s) { os->SocketClose(os, s); }
inline SocketHandle OsSocketBorrow(Platform* os, uint32_t ownerProcessId,
                                   SocketHandle ownerSocket) {
    return os->SocketBorrow(os, ownerProcessId, ownerSocket);
}
inline SocketHandle OsSocketOpenAt(Platform* os, const SockAddrIn* local) {
    return os->SocketOpenAt(os, local);
}
inline int32_t OsHostAddresses(Platform* os, uint8_t (*addresses)[4], int32_t capacity) {
    return os->HostAddresses(os, addresses, capacity);
}

// The owner's mark.
inline int32_t OsOwnerMarkTake(Platform* os, uint32_t* stamp) { return os->OwnerMarkTake(os, stamp); }
inline void OsOwnerMarkRelease(Platform* os) { os->OwnerMarkRelease(os); }
inline int32_t OsOwnerAlive(Platform* os, uint32_t pid, uint32_t stamp) {
    return os->OwnerAlive(os, pid, stamp);
}

// The service thread.
inline int32_t OsStartBrdThread(Platform* os, uint32_t* window) {
    return os->StartBrdThread(os, window);
}
inline void OsStopBrdThread(Platform* os, uint32_t window) { os->StopBrdThread(os, window); }

// Registry, Windows family, restart.
inline int32_t OsWindowsFamily(Platform* os) { return os->WindowsFamily(os); }
inline RegKey OsRegOpen(Platform* os, const char* path, int32_t access) {
    return os->RegOpen(os, path, access);
}
inline int32_t OsRegQuery(Platform* os, RegKey key, const char* name, uint8_t* buffer,
                          uint32_t* size, uint32_t* type) {
    return os->RegQuery(os, key, name, buffer, size, type);
}
inline int32_t OsRegSet(Platform* os, RegKey key, const char* name, uint32_t type,
                        const uint8_t* data, uint32_t size) {
    return os->RegSet(os, key, name, type, data, size);
}
inline void OsRegClose(Platform* os, RegKey key) { os->RegClose(os, key); }
inline int32_t OsStartRestart(Platform* os, const char* message, uint32_t seconds) {
    return os->StartRestart(os, message, seconds);
}

// Sleeping on a shared word.
inline int32_t OsWaitOnWord(Platform* os, const uint32_t* word, uint32_t expected,
                            uint32_t milliseconds, uint32_t channel) {
    return os->WaitOnWord(os, word, expected, milliseconds, channel);
}
inline void OsWakeWord(Platform* os, uint32_t* word, uint32_t channel) {
    os->WakeWord(os, word, channel);
}

}  // namespace veltram
