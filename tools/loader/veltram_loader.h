// The library loaded at run time as an application loads it, and its
// exports looked up by name into one typed record. Shared by the tool, the
// network benchmark and the test programs of both targets; header only, so
// each of them builds it for its own target. The test programs load only
// the library beside them; the tool also an installed one, and reads the
// version the library's file carries.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "veltram.h"

// The exports, each with the calling convention of the public header, one
// member per row of the header's export list.
struct VeltramApi {
#define VELTRAM_API_MEMBER(f, words) decltype(&::f) f;
    VELTRAM_EXPORT_LIST(VELTRAM_API_MEMBER)
#undef VELTRAM_API_MEMBER
    void* library;  // the loaded module, for VeltramUnload
};

struct VeltramExport {
    const char* name;
    size_t offset;  // of its pointer in VeltramApi
    int argWords;   // 32-bit stack words of its arguments, which stdcall removes
};

#define VELTRAM_EXPORT_ROW(f, words) {#f, offsetof(VeltramApi, f), words},
inline constexpr VeltramExport kVeltramExports[] = {VELTRAM_EXPORT_LIST(VELTRAM_EXPORT_ROW)};
#undef VELTRAM_EXPORT_ROW
inline constexpr size_t kVeltramExportCount = sizeof kVeltramExports / sizeof kVeltramExports[0];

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
// The name the system's search is asked for (it looks in the executable's
// folder, the system folders and PATH).
inline constexpr char kVeltramInstalledName[] = "veltram.dll";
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
// The file the handle loaded.
inline bool VeltramModulePath(void* lib, char* path, size_t room) {
    DWORD n = GetModuleFileNameA(static_cast<HMODULE>(lib), path, static_cast<DWORD>(room));
    return n > 0 && n < room;
}
// The file version of the DLL's VERSIONINFO resource ("1.0.0").
inline bool VeltramFileVersion(void* lib, char* out, size_t room) {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(static_cast<HMODULE>(lib), path, sizeof path);
    if (n == 0 || n >= sizeof path) return false;
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    alignas(8) char info[8192];
    if (size == 0 || size > sizeof info || !GetFileVersionInfoA(path, 0, size, info)) return false;
    void* fixed = nullptr;
    UINT fixedSize = 0;
    if (!VerQueryValueA(info, "\\", &fixed, &fixedSize) || fixedSize < sizeof(VS_FIXEDFILEINFO))
        return false;
    const VS_FIXEDFILEINFO* v = static_cast<const VS_FIXEDFILEINFO*>(fixed);
    std::snprintf(out, room, "%u.%u.%u", static_cast<unsigned>(HIWORD(v->dwFileVersionMS)),
                  static_cast<unsigned>(LOWORD(v->dwFileVersionMS)),
                  static_cast<unsigned>(HIWORD(v->dwFileVersionLS)));
    return true;
}

#else
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

inline constexpr char kVeltramLibraryName[] = "libveltram.so";
// The SONAME: what the dynamic linker's search finds of an installed
// library (the tool's RUNPATH, $ORIGIN/../lib, then the system's folders).
inline constexpr char kVeltramInstalledName[] = "libveltram.so.1";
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

// The file the handle loaded.
inline bool VeltramModulePath(void* lib, char* path, size_t room) {
    struct link_map* map = nullptr;
    if (dlinfo(lib, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return false;
    size_t n = std::strlen(map->l_name);
    if (n == 0 || n >= room) return false;
    std::memcpy(path, map->l_name, n + 1);
    return true;
}

// The text of the library's version note (name "Veltram", type 1), found
// among the notes of the image that the handle loaded.
struct VeltramNoteSearch {
    ElfW(Addr) base;
    char* out;
    size_t room;
    bool found;
};
inline int VeltramScanNotes(struct dl_phdr_info* image, size_t, void* data) {
    VeltramNoteSearch* search = static_cast<VeltramNoteSearch*>(data);
    if (image->dlpi_addr != search->base) return 0;
    for (int i = 0; i < image->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = image->dlpi_phdr[i];
        if (segment.p_type != PT_NOTE) continue;
        const char* at = reinterpret_cast<const char*>(image->dlpi_addr + segment.p_vaddr);
        const char* end = at + segment.p_memsz;
        while (end - at >= static_cast<ptrdiff_t>(sizeof(ElfW(Nhdr)))) {
            ElfW(Nhdr) note;
            std::memcpy(&note, at, sizeof note);
            const char* name = at + sizeof note;
            const char* text = name + ((note.n_namesz + 3) & ~3u);
            const char* next = text + ((note.n_descsz + 3) & ~3u);
            if (next > end || next < text) break;
            if (note.n_type == 1 && note.n_namesz == 8 && std::memcmp(name, "Veltram", 8) == 0 &&
                note.n_descsz > 0 && std::memchr(text, 0, note.n_descsz)) {
                std::snprintf(search->out, search->room, "%s", text);
                search->found = true;
                return 1;
            }
            at = next;
        }
    }
    return 1;
}
inline bool VeltramFileVersion(void* lib, char* out, size_t room) {
    struct link_map* map = nullptr;
    if (dlinfo(lib, RTLD_DI_LINKMAP, &map) != 0 || !map) return false;
    VeltramNoteSearch search = {map->l_addr, out, room, false};
    dl_iterate_phdr(VeltramScanNotes, &search);
    return search.found;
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

// Loads the library beside the executable, else the installed one through
// the system's search (kVeltramInstalledName). When both fail, `why` tells
// what was tried and why each failed.
inline bool VeltramLoadInstalled(VeltramApi* api, char* why, size_t whySize) {
    char beside[512];
    if (VeltramLoadBesideExecutable(api, beside, sizeof beside)) return true;
    char system[512];
    if (VeltramLoad(kVeltramInstalledName, api, system, sizeof system)) return true;
    VeltramWhy(why, whySize, "no library found: beside the tool, %s; through the system's search, %s",
               beside, system);
    return false;
}

// The version that the loaded library's file carries ("1.0.0"): the
// VERSIONINFO resource of veltram.dll, the version note of libveltram.so.
inline bool VeltramLibraryVersion(const VeltramApi& api, char* out, size_t room) {
    return api.library && VeltramFileVersion(api.library, out, room);
}

// The path of the library beside the executable (whether or not it is
// there); false when the executable's own path cannot be found.
inline bool VeltramPathBesideExecutable(char* path, size_t room) {
    if (room <= sizeof kVeltramLibraryName) return false;
    size_t n = VeltramOwnPath(path, room - sizeof kVeltramLibraryName);
    if (n == 0) return false;
    path[n] = '\0';
    char* name = path;
    for (char* c = path; *c; ++c)
        if (VeltramIsSeparator(*c)) name = c + 1;
    std::memcpy(name, kVeltramLibraryName, sizeof kVeltramLibraryName);
    return true;
}

// The file of the loaded library.
inline bool VeltramLibraryPath(const VeltramApi& api, char* path, size_t room) {
    return api.library && VeltramModulePath(api.library, path, room);
}

// Releases what VeltramLoad loaded (the process's unload of the library
// when it held the last reference). True when the system released it.
inline bool VeltramUnload(VeltramApi* api) {
    if (!api->library) return false;
    bool released = VeltramClose(api->library);
    std::memset(api, 0, sizeof *api);
    return released;
}
