// The library loaded at run time as an application loads it, and its
// exports looked up by name into one typed record. Shared by the tool, the
// network benchmark and the test programs of both targets; header only, so
// each of them builds it for its own target.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "veltram.h"

// The exports, each with the calling convention of the public header.
struct VeltramApi {
    decltype(&::CreateBrdThread) CreateBrdThread;
    decltype(&::DeleteBrdThread) DeleteBrdThread;
    decltype(&::SendDataPacket) SendDataPacket;
    decltype(&::GetQueueSize) GetQueueSize;
    decltype(&::GetQueueTail) GetQueueTail;
    decltype(&::GetQueueData) GetQueueData;
    decltype(&::GetNetStatus) GetNetStatus;
    decltype(&::GetNetType) GetNetType;
    decltype(&::SetNetType) SetNetType;
    decltype(&::GetUserNumber) GetUserNumber;
    // a reader that waits
    decltype(&::WaitQueueTail) WaitQueueTail;
    // the service's counters
    decltype(&::GetNetCounters) GetNetCounters;
    void* library;  // the loaded module, for VeltramUnload
};

struct VeltramExport {
    const char* name;
    size_t offset;  // of its pointer in VeltramApi
    int argWords;   // 32-bit stack words of its arguments, which stdcall removes
};

#define VELTRAM_EXPORT_ROW(f, words) {#f, offsetof(VeltramApi, f), words}
inline constexpr VeltramExport kVeltramExports[] = {
    VELTRAM_EXPORT_ROW(CreateBrdThread, 2), VELTRAM_EXPORT_ROW(DeleteBrdThread, 1),
    VELTRAM_EXPORT_ROW(SendDataPacket, 2),  VELTRAM_EXPORT_ROW(GetQueueSize, 1),
    VELTRAM_EXPORT_ROW(GetQueueTail, 1),    VELTRAM_EXPORT_ROW(GetQueueData, 4),
    VELTRAM_EXPORT_ROW(GetNetStatus, 2),    VELTRAM_EXPORT_ROW(GetNetType, 1),
    VELTRAM_EXPORT_ROW(SetNetType, 2),      VELTRAM_EXPORT_ROW(GetUserNumber, 0),
    // a reader that waits
    VELTRAM_EXPORT_ROW(WaitQueueTail, 3),
    // the service's counters
    VELTRAM_EXPORT_ROW(GetNetCounters, 1),
};
#undef VELTRAM_EXPORT_ROW

// Every export's pointer has one size, so an address found by name is
// stored and read through the member's own bytes.
static_assert(sizeof(void (*)()) == sizeof(decltype(&::CreateBrdThread)), "pointer sizes");

inline void (*VeltramExportAddress(const VeltramApi& api, const VeltramExport& e))() {
    void (*fn)();
    std::memcpy(&fn, reinterpret_cast<const char*>(&api) + e.offset, sizeof fn);
    return fn;
}

// Why loading failed, cut to the caller's room (a long path may not fit).
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
inline void VeltramWhy(char* why, size_t whySize, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(why, whySize, format, args);
    va_end(args);
}

// The few system calls of loading, one block per target.
#if defined(_WIN32)
#include <windows.h>

inline constexpr char kVeltramLibraryName[] = "veltram.dll";
inline bool VeltramIsSeparator(char c) { return c == '/' || c == '\\'; }

inline void* VeltramOpen(const char* path, char* why, size_t whySize) {
    HMODULE lib = LoadLibraryA(path);
    if (!lib)
        VeltramWhy(why, whySize, "cannot load %s (error %lu)", path,
                      static_cast<unsigned long>(GetLastError()));
    return reinterpret_cast<void*>(lib);
}
inline void (*VeltramFind(void* lib, const char* name))() {
    return reinterpret_cast<void (*)()>(
        reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name)));
}
inline bool VeltramClose(void* lib) { return FreeLibrary(static_cast<HMODULE>(lib)) != 0; }
// The executable's own path, or 0 when it does not fit.
inline size_t VeltramOwnPath(char* path, size_t room) {
    DWORD n = GetModuleFileNameA(nullptr, path, static_cast<DWORD>(room));
    return n < room ? n : 0;
}

#else
#include <dlfcn.h>
#include <unistd.h>

inline constexpr char kVeltramLibraryName[] = "libveltram.so";
inline bool VeltramIsSeparator(char c) { return c == '/'; }

inline void* VeltramOpen(const char* path, char* why, size_t whySize) {
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* err = dlerror();
        VeltramWhy(why, whySize, "cannot load %s", err ? err : path);
    }
    return lib;
}
inline void (*VeltramFind(void* lib, const char* name))() {
    return reinterpret_cast<void (*)()>(dlsym(lib, name));
}
inline bool VeltramClose(void* lib) { return dlclose(lib) == 0; }
inline size_t VeltramOwnPath(char* path, size_t room) {
    ssize_t n = readlink("/proc/self/exe", path, room);
    return n > 0 && static_cast<size_t>(n) < room ? static_cast<size_t>(n) : 0;
}
#endif

// Loads the library at `path` and fills every pointer of `api`. On failure
// writes the reason into `why` and leaves nothing loaded.
inline bool VeltramLoad(const char* path, VeltramApi* api, char* why, size_t whySize) {
    std::memset(api, 0, sizeof *api);
    void* lib = VeltramOpen(path, why, whySize);
    if (!lib) return false;
    for (const VeltramExport& e : kVeltramExports) {
        void (*fn)() = VeltramFind(lib, e.name);
        if (!fn) {
            VeltramWhy(why, whySize, "%s has no export %s", path, e.name);
            VeltramClose(lib);
            std::memset(api, 0, sizeof *api);
            return false;
        }
        std::memcpy(reinterpret_cast<char*>(api) + e.offset, &fn, sizeof fn);
    }
    api->library = lib;
    return true;
}

// Loads the library from the executable's own folder, never from a search
// path, so a program always runs the library it was installed with.
inline bool VeltramLoadBesideExecutable(VeltramApi* api, char* why, size_t whySize) {
    const size_t kRoom = 4096;
    char path[kRoom + sizeof kVeltramLibraryName];
    size_t n = VeltramOwnPath(path, kRoom);
    if (n == 0) {
        VeltramWhy(why, whySize, "cannot find the executable's own folder");
        return false;
    }
    path[n] = '\0';
    char* name = path;
    for (char* c = path; *c; ++c)
        if (VeltramIsSeparator(*c)) name = c + 1;
    std::memcpy(name, kVeltramLibraryName, sizeof kVeltramLibraryName);
    return VeltramLoad(path, api, why, whySize);
}

// Releases what VeltramLoad loaded (the process's unload of the library
// when it held the last reference). True when the system released it.
inline bool VeltramUnload(VeltramApi* api) {
    if (!api->library) return false;
    bool released = VeltramClose(api->library);
    std::memset(api, 0, sizeof *api);
    return released;
}
