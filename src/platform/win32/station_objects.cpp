// The owner's mark on Windows: the owner's process handle and start time;
// and the object of what steers the station.
#include "platform/win32/win32_platform.h"

#include <sddl.h>

#include <cstdio>

namespace veltram {
namespace win32 {

// The process's creation time, folded into 32 bits: an id that Windows
// gives again later comes with another time. 0 where the system keeps none
// (the 95 family).
namespace {

uint32_t ProcessStamp(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return created.dwLowDateTime ^ created.dwHighDateTime;
}

}  // namespace

// Windows needs no lock: the owner's process handle tells when it has
// ended, and its start time tells it from a later process with its id.
int32_t OwnerMarkTake(Platform*, uint32_t* stamp) {
    *stamp = ProcessStamp(GetCurrentProcess());
    return 1;
}

void OwnerMarkRelease(Platform*) {}

namespace {

// The lock of the owner's handle, made on first use.
void LockOwner(Layer* layer) {
    if (InterlockedCompareExchange(&layer->OwnerLockReady, 1, 0) == 0) {
        InitializeCriticalSection(&layer->OwnerLock);
        InterlockedExchange(&layer->OwnerLockReady, 2);
    }
    while (InterlockedCompareExchange(&layer->OwnerLockReady, 2, 2) != 2) ::Sleep(0);
    EnterCriticalSection(&layer->OwnerLock);
}

}  // namespace

int32_t OwnerAlive(Platform* os, uint32_t pid, uint32_t stamp) {
    Layer* layer = LayerOf(os);
    OwnerHandle& owner = layer->Owner;
    LockOwner(layer);
    if (owner.Process && (owner.Pid != pid || owner.Stamp != stamp)) {
        CloseHandle(owner.Process);
        owner.Process = NULL;
    }
    if (!owner.Process) {
        constexpr DWORD kQueryLimited = 0x1000;   // PROCESS_QUERY_LIMITED_INFORMATION, Vista and later
        HANDLE process = OpenProcess(SYNCHRONIZE | kQueryLimited, FALSE, pid);
        if (!process) process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid);
        if (!process) {
            // A process this one may not look at still exists: taken as alive.
            bool denied = GetLastError() == ERROR_ACCESS_DENIED;
            LeaveCriticalSection(&layer->OwnerLock);
            return denied ? 1 : 0;
        }
        if (ProcessStamp(process) != stamp) {
            // Another process given the owner's id: the owner has ended.
            CloseHandle(process);
            LeaveCriticalSection(&layer->OwnerLock);
            return 0;
        }
        owner = OwnerHandle{pid, stamp, process};
    }
    bool alive = WaitForSingleObject(owner.Process, 0) == WAIT_TIMEOUT;
    if (!alive) {
        CloseHandle(owner.Process);
        owner.Process = NULL;
    }
    LeaveCriticalSection(&layer->OwnerLock);
    return alive ? 1 : 0;
}

// Whether any process has the id: one this process may not look at still
// exists.
int32_t ProcessAlive(Platform*, uint32_t pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) return GetLastError() == ERROR_ACCESS_DENIED ? 1 : 0;
    bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive ? 1 : 0;
}

namespace {

// Full access for the system, the administrators and this process's user
// (the station's), reading for everyone: the mapping's security, as text.
bool SteeringSecurity(char* out, size_t size) {
    HANDLE token = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    alignas(8) unsigned char buffer[256];
    DWORD used = 0;
    bool ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &used) != 0;
    CloseHandle(token);
    char* user = NULL;
    if (!ok || !ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &user))
        return false;
    int n = snprintf(out, size, "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;%s)(A;;GR;;;WD)", user);
    LocalFree(user);
    return n > 0 && static_cast<size_t>(n) < size;
}

}  // namespace

// The owner makes the mapping so that only the station's user (and the
// system and administrators) may write it and everyone may read it; any
// other process maps it to read.
int32_t SteeringOpen(Platform*, uint32_t length, int32_t writable, RegionMap* out) {
    *out = RegionMap{};
    constexpr const char* kName = "veltram.steer";
    HANDLE mapping = NULL;
    if (writable) {
        SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, FALSE};
        PSECURITY_DESCRIPTOR sd = NULL;
        char text[256];
        if (SteeringSecurity(text, sizeof text) &&
            ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, &sd, NULL))
            sa.lpSecurityDescriptor = sd;
        mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, length, kName);
        out->Existed = GetLastError() == ERROR_ALREADY_EXISTS ? 1 : 0;
        if (sd) LocalFree(sd);
    } else {
        mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, kName);
        out->Existed = 1;
    }
    if (!mapping) return kRegionCreateFailed;
    void* view = MapViewOfFile(mapping, writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, length);
    if (!view) {
        CloseHandle(mapping);
        return kRegionCreateFailed;
    }
    out->Handle = reinterpret_cast<intptr_t>(mapping);
    out->View = static_cast<uint8_t*>(view);
    out->Length = length;
    return kRegionOk;
}

}  // namespace win32
}  // namespace veltram
