// Key files, the station's state file and the MACs, translated: the files
// are read and replaced as the configuration is; the MACs are libgcrypt's,
// from libgcrypt-20.dll beside this module (with its libgpg-error-0.dll),
// loaded when a key is first used, so that a station without a key needs
// neither and veltram.dll imports only system DLLs.
#include <cstdio>
#include <cstring>

#include "platform/gcrypt_mac.h"
#include "platform/win32/lookups.h"
#include "platform/win32/win32_platform.h"
#include "shared/key_file.h"

namespace veltram {
namespace win32 {

namespace {

bool StatePath(char* path, char* folder) {
    char config[MAX_PATH];
    bool isDefault = false;
    if (!ConfigPath(config, folder, &isDefault)) return false;
    int n = snprintf(path, MAX_PATH, "%s.state", config);
    return n > 0 && n < MAX_PATH;
}

// The folder of the module this code is in (veltram.dll, or a test program).
bool OwnFolder(char* out, DWORD size) {
    HMODULE self = NULL;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&OwnFolder), &self))
        return false;
    DWORD n = GetModuleFileNameA(self, out, size);
    if (n == 0 || n >= size) return false;
    char* slash = strrchr(out, '\\');
    if (!slash) return false;
    *slash = 0;
    return true;
}

template <typename T>
bool Entry(HMODULE m, const char* name, T* out) {
    FARPROC f = GetProcAddress(m, name);
    *out = reinterpret_cast<T>(reinterpret_cast<void (*)()>(f));
    return f != NULL;
}

// The library's entry points, looked up once; null when it cannot be had.
const GcryptCalls* Gcrypt() {
    static GcryptCalls calls;
    static LONG state = 0;   // 0 not tried, 1 loading, 2 loaded, 3 unusable
    LONG now = InterlockedCompareExchange(&state, 1, 0);
    if (now == 0) {
        char path[MAX_PATH];
        HMODULE m = NULL;
        if (OwnFolder(path, MAX_PATH) && strlen(path) + 20 < MAX_PATH) {
            strcat(path, "\\libgcrypt-20.dll");
            // Its own dependency is found beside it.
            m = LoadLibraryExA(path, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
        }
        bool ok = m != NULL && Entry(m, "gcry_check_version", &calls.CheckVersion) &&
                  Entry(m, "gcry_control", &calls.Control) &&
                  Entry(m, "gcry_mac_open", &calls.MacOpen) &&
                  Entry(m, "gcry_mac_close", &calls.MacClose) &&
                  Entry(m, "gcry_mac_setkey", &calls.MacSetKey) &&
                  Entry(m, "gcry_mac_write", &calls.MacWrite) &&
                  Entry(m, "gcry_mac_read", &calls.MacRead) &&
                  Entry(m, "gcry_mac_ctl", &calls.MacCtl);
        InterlockedExchange(&state, ok ? 2 : 3);
        now = ok ? 2 : 3;
    }
    while (now == 1) {
        ::Sleep(1);
        now = InterlockedCompareExchange(&state, 1, 1);
    }
    return now == 2 ? &calls : nullptr;
}

}  // namespace

// Windows does not answer who else may read the file here: the ACL is the
// operator's (icacls, in the docs).
int32_t SecretFileRead(Platform*, const char* path, char* buffer, uint32_t capacity,
                       uint32_t* exposure) {
    *exposure = 0;
    return ReadConfigFile(path, buffer, capacity);
}

// The file's index, size, write time and attributes, from a handle that
// asks for no access to its data.
int32_t SecretFileStamp(Platform*, const char* path, uint64_t* stamp) {
    *stamp = 0;
    HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? kConfigMissing
                                                                      : kConfigUnusable;
    }
    BY_HANDLE_FILE_INFORMATION info;
    BOOL ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok) return kConfigUnusable;
    const uint64_t parts[] = {info.dwVolumeSerialNumber,
                              static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow,
                              static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow,
                              static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 |
                                  info.ftLastWriteTime.dwLowDateTime,
                              info.dwFileAttributes};
    *stamp = FileStampOf(parts, static_cast<int>(sizeof parts / sizeof parts[0]));
    return 0;
}

int32_t StateRead(Platform*, char* buffer, uint32_t capacity) {
    char path[MAX_PATH], folder[MAX_PATH];
    if (!StatePath(path, folder)) return kConfigMissing;
    return ReadConfigFile(path, buffer, capacity);
}

int32_t StateWrite(Platform*, const char* data, uint32_t length) {
    char path[MAX_PATH], folder[MAX_PATH];
    if (!StatePath(path, folder)) return -1;
    CreateDirectoryA(folder, NULL);
    return ReplaceFileIn(path, folder, data, length);
}

int32_t MacOpen(Platform*, const uint8_t* key, uint32_t length, intptr_t* handle) {
    *handle = 0;
    const GcryptCalls* g = Gcrypt();
    return g ? GcryptMacOpen(*g, key, length, handle) : -1;
}

int32_t MacCompute(Platform*, intptr_t handle, const uint8_t* data, uint32_t length, uint8_t* out) {
    const GcryptCalls* g = Gcrypt();
    return g ? GcryptMacCompute(*g, handle, data, length, out) : -1;
}

void MacClose(Platform*, intptr_t handle) {
    const GcryptCalls* g = Gcrypt();
    if (g) GcryptMacClose(*g, handle);
}

}  // namespace win32
}  // namespace veltram
