// What a client of the library reads as the library does: the
// configuration file's place and text, and this host's addresses by name.
// Nothing here keeps state, so the tool links this part of the layer alone.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/win32/lookups.h"

namespace veltram {
namespace win32 {

static_assert(kConfigPathMax == MAX_PATH, "a path's room");

void* OpenNoticesFile(const char* path, unsigned long access, char* why, size_t whySize) {
    HANDLE f = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE) {
        std::snprintf(why, whySize, "which cannot be opened (error %lu)", GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    // A pipe or a device could hold the caller: only a file on disk is used.
    if (GetFileType(f) != FILE_TYPE_DISK) {
        CloseHandle(f);
        std::snprintf(why, whySize, "which is not a regular file");
        return INVALID_HANDLE_VALUE;
    }
    return f;
}

bool ConfigPath(char* path, char* folder, bool* isDefault) {
    DWORD n = GetEnvironmentVariableA("VELTRAM_CONFIG", path, MAX_PATH);
    if (n >= MAX_PATH) return false;
    *isDefault = n == 0;
    if (n == 0) {
        char base[MAX_PATH];
        DWORD b = GetEnvironmentVariableA("ProgramData", base, sizeof base);
        if (b == 0 || b >= sizeof base) b = GetEnvironmentVariableA("ALLUSERSPROFILE", base, sizeof base);
        if (b == 0 || b >= sizeof base) return false;
        int w = std::snprintf(path, MAX_PATH, "%s\\%s", base, kConfigInProgramData);
        if (w <= 0 || w >= MAX_PATH) return false;
    }
    const char* slash = nullptr;
    for (const char* c = path; *c; c++)
        if (*c == '\\' || *c == '/') slash = c;
    if (!slash) {
        std::strcpy(folder, ".");
    } else {
        size_t len = static_cast<size_t>(slash - path);
        if (len == 0 || (len == 2 && path[1] == ':')) len++;   // keep the root's separator
        std::memcpy(folder, path, len);
        folder[len] = 0;
    }
    return true;
}

int32_t ReadConfigFile(const char* path, char* buffer, uint32_t capacity) {
    // Shared for delete as well, so a writer can replace the file meanwhile.
    HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? kConfigMissing
                                                                              : kConfigUnusable;
    }
    // A pipe or a device would hold the reader: only a file on disk is read.
    if (GetFileType(f) != FILE_TYPE_DISK) {
        CloseHandle(f);
        return kConfigUnusable;
    }
    uint32_t total = 0;
    bool ok = true;
    for (;;) {
        DWORD got = 0;
        if (total == capacity) {
            // Full: the file must end here, or it is too long to use.
            char extra;
            if (!ReadFile(f, &extra, 1, &got, NULL) || got != 0) ok = false;
            break;
        }
        if (!ReadFile(f, buffer + total, capacity - total, &got, NULL)) {
            ok = false;
            break;
        }
        if (got == 0) break;
        total += got;
    }
    CloseHandle(f);
    return ok ? static_cast<int32_t>(total) : kConfigUnusable;
}

int32_t HostAddresses(Platform*, uint8_t (*addresses)[4], int32_t capacity) {
    char name[128];
    if (gethostname(name, sizeof name) != 0) return -1;
    name[sizeof name - 1] = 0;
    hostent* host = gethostbyname(name);
    if (!host || host->h_addrtype != AF_INET || host->h_length != 4 || !host->h_addr_list) return -1;
    int32_t n = 0;
    for (; n < capacity && host->h_addr_list[n]; n++) std::memcpy(addresses[n], host->h_addr_list[n], 4);
    return n;
}

}  // namespace win32
}  // namespace veltram
