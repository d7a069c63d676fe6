// The one door to the platform: every call the core makes to the system goes
// through these wrappers, never through the Platform record's members. One
// place to see what the core asks of a system, and one place to change how
// it is asked.
#pragma once

#include "platform.h"

namespace veltram {

// Process and time.
inline uint32_t OsCurrentProcessId(Platform* os) { return os->Ops->CurrentProcessId(os); }
inline void OsSleep(Platform* os, uint32_t milliseconds) { os->Ops->Sleep(os, milliseconds); }
inline void OsGetLocalTime(Platform* os, SystemTime* out) { os->Ops->GetLocalTime(os, out); }
inline int32_t OsSetLocalTime(Platform* os, const SystemTime* time) {
    return os->Ops->SetLocalTime(os, time);
}
inline uint32_t OsMonotonicMilliseconds(Platform* os) { return os->Ops->MonotonicMilliseconds(os); }
inline uint64_t OsMonotonicMicroseconds(Platform* os) { return os->Ops->MonotonicMicroseconds(os); }
inline void OsYieldThread(Platform* os) { os->Ops->YieldThread(os); }
inline int32_t OsUsableProcessors(Platform* os) { return os->Ops->UsableProcessors(os); }

// Notices.
inline int32_t OsAppendNoticeLine(Platform* os, const char* line, uint32_t length) {
    return os->Ops->AppendNoticeLine(os, line, length);
}
inline void OsShowNoticeBox(Platform* os, const char* text, const char* line, uint32_t length) {
    os->Ops->ShowNoticeBox(os, text, line, length);
}

// The configuration file.
inline int32_t OsConfigRead(Platform* os, char* buffer, uint32_t capacity) {
    return os->Ops->ConfigRead(os, buffer, capacity);
}
inline int32_t OsConfigWrite(Platform* os, const char* data, uint32_t length) {
    return os->Ops->ConfigWrite(os, data, length);
}

// The named region.
inline int32_t OsRegionOpen(Platform* os, const char* name, uint32_t length, RegionMap* out) {
    return os->Ops->RegionOpen(os, name, length, out);
}
inline void OsRegionClose(Platform* os, RegionMap* map) { os->Ops->RegionClose(os, map); }

// Sockets.
inline int32_t OsNetStartup(Platform* os) { return os->Ops->NetStartup(os); }
inline void OsNetCleanup(Platform* os) { os->Ops->NetCleanup(os); }
inline SocketHandle OsSocketOpen(Platform* os) { return os->Ops->SocketOpen(os); }
inline int32_t OsSocketBind(Platform* os, SocketHandle s, const SockAddrIn* local) {
    return os->Ops->SocketBind(os, s, local);
}
inline int32_t OsSocketSetOption(Platform* os, SocketHandle s, SocketOption option,
                                 int32_t value) {
    return os->Ops->SocketSetOption(os, s, option, value);
}
inline int32_t OsSocketWatch(Platform* os, SocketHandle s, uint32_t window, int32_t net) {
    return os->Ops->SocketWatch(os, s, window, net);
}
inline int32_t OsSocketReceive(Platform* os, SocketHandle s, uint8_t* buffer, int32_t capacity,
                               SockAddrIn* from) {
    return os->Ops->SocketReceive(os, s, buffer, capacity, from);
}
// Whether this system reads a few datagrams in one call (OsSocketReceiveMany).
inline bool OsReceivesMany(const Platform* os) { return os->Ops->SocketReceiveMany != nullptr; }
inline int32_t OsSocketReceiveMany(Platform* os, SocketHandle s, uint8_t* buffers,
                                   int32_t capacity, int32_t count, int32_t* lengths,
                                   SockAddrIn* from) {
    return os->Ops->SocketReceiveMany(os, s, buffers, capacity, count, lengths, from);
}
inline int32_t OsSocketSendTo(Platform* os, SocketHandle s, const uint8_t* data, int32_t length,
                              const SockAddrIn* to) {
    return os->Ops->SocketSendTo(os, s, data, length, to);
}
inline void OsSocketClose(Platform* os, SocketHandle s) { os->Ops->SocketClose(os, s); }
inline int32_t OsSocketGone(Platform* os) { return os->Ops->SocketGone(os); }
inline SocketHandle OsSocketOpenAt(Platform* os, const SockAddrIn* local) {
    return os->Ops->SocketOpenAt(os, local);
}
inline int32_t OsHostAddresses(Platform* os, uint8_t (*addresses)[4], int32_t capacity) {
    return os->Ops->HostAddresses(os, addresses, capacity);
}

// The owner's mark.
inline int32_t OsOwnerMarkTake(Platform* os, uint32_t* stamp) { return os->Ops->OwnerMarkTake(os, stamp); }
inline void OsOwnerMarkRelease(Platform* os) { os->Ops->OwnerMarkRelease(os); }
inline int32_t OsProcessAlive(Platform* os, uint32_t pid) { return os->Ops->ProcessAlive(os, pid); }
inline int32_t OsOwnerAlive(Platform* os, uint32_t pid, uint32_t stamp) {
    return os->Ops->OwnerAlive(os, pid, stamp);
}

// The service thread.
inline int32_t OsStartBrdThread(Platform* os, uint32_t* window) {
    return os->Ops->StartBrdThread(os, window);
}
inline void OsStopBrdThread(Platform* os, uint32_t window) { os->Ops->StopBrdThread(os, window); }

// Registry, Windows family, restart.
inline int32_t OsWindowsFamily(Platform* os) { return os->Ops->WindowsFamily(os); }
inline RegKey OsRegOpen(Platform* os, const char* path, int32_t access) {
    return os->Ops->RegOpen(os, path, access);
}
inline int32_t OsRegQuery(Platform* os, RegKey key, const char* name, uint8_t* buffer,
                          uint32_t* size, uint32_t* type) {
    return os->Ops->RegQuery(os, key, name, buffer, size, type);
}
inline int32_t OsRegSet(Platform* os, RegKey key, const char* name, uint32_t type,
                        const uint8_t* data, uint32_t size) {
    return os->Ops->RegSet(os, key, name, type, data, size);
}
inline void OsRegClose(Platform* os, RegKey key) { os->Ops->RegClose(os, key); }
inline int32_t OsStartRestart(Platform* os, const char* message, uint32_t seconds) {
    return os->Ops->StartRestart(os, message, seconds);
}

// Sleeping on a shared word.
inline int32_t OsWaitOnWord(Platform* os, const uint32_t* word, uint32_t expected,
                            uint32_t milliseconds, uint32_t channel) {
    return os->Ops->WaitOnWord(os, word, expected, milliseconds, channel);
}
inline void OsWakeWord(Platform* os, uint32_t* word, uint32_t channel) {
    os->Ops->WakeWord(os, word, channel);
}

// The authenticated plant.
inline int32_t OsSecretFileRead(Platform* os, const char* path, char* buffer, uint32_t capacity,
                                uint32_t* exposure) {
    return os->Ops->SecretFileRead(os, path, buffer, capacity, exposure);
}
inline int32_t OsStateRead(Platform* os, char* buffer, uint32_t capacity) {
    return os->Ops->StateRead(os, buffer, capacity);
}
inline int32_t OsStateWrite(Platform* os, const char* data, uint32_t length) {
    return os->Ops->StateWrite(os, data, length);
}
inline int32_t OsMacOpen(Platform* os, const uint8_t* key, uint32_t length, intptr_t* handle) {
    return os->Ops->MacOpen(os, key, length, handle);
}
inline int32_t OsMacCompute(Platform* os, intptr_t handle, const uint8_t* data, uint32_t length,
                            uint8_t* out) {
    return os->Ops->MacCompute(os, handle, data, length, out);
}
inline void OsMacClose(Platform* os, intptr_t handle) { os->Ops->MacClose(os, handle); }

}  // namespace veltram
