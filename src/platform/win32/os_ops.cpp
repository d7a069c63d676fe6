// Process, time, notices, the configuration file, the named region and
// sleeping on its words, as Windows provides them.
#include <cstdio>
#include <cstring>

#include "platform/win32/win32_platform.h"

namespace veltram {
namespace win32 {

namespace {

constexpr char kNoticeCaption[] = "veltram";

}  // namespace

// ---- process and time ----

uint32_t CurrentProcessId(Platform*) { return GetCurrentProcessId(); }

void Sleep(Platform*, uint32_t milliseconds) { ::Sleep(milliseconds); }

void GetLocalTime(Platform*, SystemTime* out) {
    SYSTEMTIME t;
    ::GetLocalTime(&t);
    std::memcpy(out, &t, sizeof t);
}

int32_t SetLocalTime(Platform*, const SystemTime* time) {
    SYSTEMTIME t;
    std::memcpy(&t, time, sizeof t);
    return ::SetLocalTime(&t) ? 1 : 0;
}

uint32_t MonotonicMilliseconds(Platform*) { return GetTickCount(); }

// The performance counter runs alike in every process; its rate is fixed
// at boot.
uint64_t MonotonicMicroseconds(Platform*) {
    static LARGE_INTEGER rate = {};
    if (rate.QuadPart == 0 && !QueryPerformanceFrequency(&rate)) rate.QuadPart = 0;
    LARGE_INTEGER now;
    if (rate.QuadPart <= 0 || !QueryPerformanceCounter(&now))
        return static_cast<uint64_t>(GetTickCount()) * 1000u;
    uint64_t count = static_cast<uint64_t>(now.QuadPart);
    uint64_t perSecond = static_cast<uint64_t>(rate.QuadPart);
    return count / perSecond * 1000000u + count % perSecond * 1000000u / perSecond;
}

// Sleep(0) rather than SwitchToThread, which the 95 family lacks.
void YieldThread(Platform*) { ::Sleep(0); }

int32_t UsableProcessors(Platform*) {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
    int32_t n = __builtin_popcount(static_cast<uint32_t>(process));
    return n > 0 ? n : 1;
}

// ---- notices ----

int32_t AppendNoticeLine(Platform*, const char* line, uint32_t length) {
    char path[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("VELTRAM_NOTICES", path, sizeof path);
    if (n == 0) return kNoticeNotRedirected;
    if (n >= sizeof path) return kNoticeNotAppended;
    char why[120];
    HANDLE f = OpenNoticesFile(path, FILE_APPEND_DATA, why, sizeof why);
    if (f == INVALID_HANDLE_VALUE) return kNoticeNotAppended;
    DWORD written = 0;
    // One write: lines of several processes never mix.
    BOOL ok = WriteFile(f, line, length, &written, NULL) && written == length;
    CloseHandle(f);
    return ok ? kNoticeAppended : kNoticeNotAppended;
}

void ShowNoticeBox(Platform*, const char* text, const char*, uint32_t) {
    MessageBoxA(NULL, text, kNoticeCaption, MB_OK);
}

// ---- configuration file ----

int32_t ConfigRead(Platform*, char* buffer, uint32_t capacity) {
    char path[MAX_PATH], folder[MAX_PATH];
    bool isDefault;
    if (!ConfigPath(path, folder, &isDefault)) return kConfigMissing;
    return ReadConfigFile(path, buffer, capacity);
}

// Written to a temporary file beside the real one, which then replaces it
// in one step: a crash leaves the old file or the new one, never half.
int32_t ConfigWrite(Platform*, const char* data, uint32_t length) {
    char path[MAX_PATH], folder[MAX_PATH];
    bool isDefault;
    if (!ConfigPath(path, folder, &isDefault)) return -1;
    if (isDefault) CreateDirectoryA(folder, NULL);   // the default folder may not exist yet
    return ReplaceFileIn(path, folder, data, length);
}

int32_t ReplaceFileIn(const char* path, const char* folder, const char* data, uint32_t length) {
    char temp[MAX_PATH];
    if (GetTempFileNameA(folder, "vcf", 0, temp) == 0) return -1;
    HANDLE f = CreateFileA(temp, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE) {
        DeleteFileA(temp);
        return -1;
    }
    uint32_t done = 0;
    bool ok = true;
    while (ok && done < length) {
        DWORD wrote = 0;
        ok = WriteFile(f, data + done, length - done, &wrote, NULL) && wrote > 0;
        done += wrote;
    }
    ok = ok && FlushFileBuffers(f);
    CloseHandle(f);
    if (!ok || !MoveFileExA(temp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileA(temp);
        return -1;
    }
    return 0;
}

// ---- the named region ----

int32_t RegionOpen(Platform*, const char* name, uint32_t length, RegionMap* out) {
    *out = RegionMap{};
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, length, name);
    if (!mapping) return kRegionCreateFailed;
    out->Existed = GetLastError() == ERROR_ALREADY_EXISTS ? 1 : 0;
    out->Handle = reinterpret_cast<intptr_t>(mapping);
    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
    if (!view) return kRegionMapFailed;
    // An existing mapping keeps the length it was made with: report what
    // the view really holds.
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(view, &info, sizeof info) != sizeof info) {
        UnmapViewOfFile(view);
        return kRegionMapFailed;
    }
    out->View = static_cast<uint8_t*>(view);
    out->Length = static_cast<uint32_t>(info.RegionSize);
    return kRegionOk;
}

void RegionClose(Platform*, RegionMap* map) {
    if (map->View) UnmapViewOfFile(map->View);
    if (map->Handle) CloseHandle(reinterpret_cast<HANDLE>(map->Handle));
    *map = RegionMap{};
}

// ---- sleeping on a word of the region ----

namespace {

// One auto-reset event per channel, named alike in every process, so a
// wake set before the sleeper waits stays set for it. Opened on first use
// and kept in the layer until the library unloads.
HANDLE WakeEvent(Layer* layer, uint32_t channel) {
    if (channel >= kWakeChannels) return NULL;
    HANDLE* slot = &layer->WakeEvents[channel];
    HANDLE e = static_cast<HANDLE>(InterlockedCompareExchangePointer(slot, NULL, NULL));
    if (e) return e;
    char name[32];
    std::snprintf(name, sizeof name, "veltram.wake.%u", static_cast<unsigned>(channel));
    HANDLE made = CreateEventA(NULL, FALSE, FALSE, name);
    if (!made) return NULL;
    e = static_cast<HANDLE>(InterlockedCompareExchangePointer(slot, made, NULL));
    if (e) {   // another thread of this process opened it first
        CloseHandle(made);
        return e;
    }
    return made;
}

}  // namespace

int32_t WaitOnWord(Platform* os, const uint32_t* word, uint32_t expected, uint32_t milliseconds,
                   uint32_t channel) {
    HANDLE e = WakeEvent(LayerOf(os), channel);
    if (__atomic_load_n(word, __ATOMIC_SEQ_CST) != expected) return 1;
    if (!e) {
        ::Sleep(1);   // no event: the caller looks again
        return 1;
    }
    // INFINITE is 0xFFFFFFFF: never pass it through as a time.
    DWORD wait = milliseconds == INFINITE ? INFINITE - 1 : milliseconds;
    return WaitForSingleObject(e, wait) == WAIT_TIMEOUT ? 0 : 1;
}

void WakeWord(Platform* os, uint32_t*, uint32_t channel) {
    HANDLE e = WakeEvent(LayerOf(os), channel);
    if (e) SetEvent(e);
}

void CloseWakeEvents(Layer* layer) {
    for (HANDLE& e : layer->WakeEvents) {
        HANDLE h = static_cast<HANDLE>(InterlockedExchangePointer(&e, NULL));
        if (h) CloseHandle(h);
    }
}

}  // namespace win32
}  // namespace veltram
