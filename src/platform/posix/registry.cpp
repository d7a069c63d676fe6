// The registry stand-in: the keys and values that the host
// auto-configuration reads and writes on Windows, kept in one text file
// (VELTRAM_REGISTRY, by default /var/lib/veltram/registry) whose form
// registry_file.h describes. Here are the seam's registry operations over
// it: handles of open keys, access as Windows grants it, and every write
// replacing the whole file atomically.
//
// Windows has no restart to offer here: the library cannot restart Linux.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/posix/posix_platform.h"
#include "platform/posix/registry_file.h"

namespace veltram {
namespace posix {

namespace {

constexpr const char* kDefaultRegistryPath = "/var/lib/veltram/registry";
constexpr int kOpenKeys = 16;

// Windows error codes the callers see.
constexpr int32_t kErrorFileNotFound = 2;
constexpr int32_t kErrorAccessDenied = 5;
constexpr int32_t kErrorInvalidHandle = 6;
constexpr int32_t kErrorMoreData = 234;
constexpr int32_t kErrorCannotWrite = 1013;   // ERROR_CANTWRITE

struct OpenKey {
    int InUse;
    int32_t Access;
    char Path[kPathMax];
};

OpenKey g_keys[kOpenKeys] = {};
pthread_mutex_t g_keyLock = PTHREAD_MUTEX_INITIALIZER;

const char* RegistryPath() {
    const char* path = secure_getenv("VELTRAM_REGISTRY");
    return path && path[0] ? path : kDefaultRegistryPath;
}

// One file buffer for all readers and writers of this process.
RegistryText g_file;
char g_out[kRegistryFileMax];
pthread_mutex_t g_fileLock = PTHREAD_MUTEX_INITIALIZER;

// The registry file, read whole. False when it is missing, unreadable or
// larger than the stand-in keeps.
bool ReadRegistry(RegistryText* r) {
    FILE* f = fopen(RegistryPath(), "rbe");
    if (!f) return false;
    size_t n = fread(r->Text, 1, sizeof r->Text, f);
    bool whole = n < sizeof r->Text && !ferror(f);
    fclose(f);
    r->Length = static_cast<uint32_t>(n);
    return whole;
}

OpenKey* KeyOf(RegKey key) {
    if (key < 1 || key > kOpenKeys || !g_keys[key - 1].InUse) return nullptr;
    return &g_keys[key - 1];
}

// Copies the path of an open key; false for a handle that is not open.
bool PathOf(RegKey key, char (&path)[kPathMax], int32_t* access) {
    pthread_mutex_lock(&g_keyLock);
    OpenKey* k = KeyOf(key);
    if (k) {
        memcpy(path, k->Path, kPathMax);
        *access = k->Access;
    }
    pthread_mutex_unlock(&g_keyLock);
    return k != nullptr;
}

// Whether this process may replace the registry file.
bool Writable() {
    const char* path = RegistryPath();
    char dir[kPathMax * 4];
    ParentFolder(path, dir, sizeof dir);
    return access(path, W_OK) == 0 && access(dir, W_OK | X_OK) == 0;
}

}  // namespace

int32_t WindowsFamily(Platform*) { return kFamilyNt; }

RegKey RegOpen(Platform*, const char* path, int32_t access) {
    char normal[kPathMax];
    if (!path || !NormalizePath(path, normal)) return 0;
    pthread_mutex_lock(&g_fileLock);
    bool exists = ReadRegistry(&g_file) && KeyExists(g_file, normal);
    pthread_mutex_unlock(&g_fileLock);
    if (!exists) return 0;
    // Full access needs the right to change the registry, as on Windows.
    if (access == kKeyAllAccess && !Writable()) return 0;

    pthread_mutex_lock(&g_keyLock);
    RegKey handle = 0;
    for (int i = 0; i < kOpenKeys && handle == 0; i++)
        if (!g_keys[i].InUse) {
            g_keys[i].InUse = 1;
            g_keys[i].Access = access;
            memcpy(g_keys[i].Path, normal, kPathMax);
            handle = i + 1;
        }
    pthread_mutex_unlock(&g_keyLock);
    return handle;
}

int32_t RegQuery(Platform*, RegKey key, const char* name, uint8_t* buffer, uint32_t* size,
                 uint32_t* type) {
    char path[kPathMax];
    int32_t access;
    if (!PathOf(key, path, &access)) return kErrorInvalidHandle;
    pthread_mutex_lock(&g_fileLock);
    int32_t result = kErrorFileNotFound;
    Line at;
    bool found = false;
    uint8_t data[kValueMax];
    uint32_t length, valueType;
    if (ReadRegistry(&g_file) && FindValue(g_file, path, name ? name : "", &at, &found) && found &&
        DecodeValue(g_file, at, data, &length, &valueType)) {
        if (type) *type = valueType;
        if (!buffer || !size || *size < length) {
            result = buffer ? kErrorMoreData : 0;
        } else {
            memcpy(buffer, data, length);
            result = 0;
        }
        if (size) *size = length;
    }
    pthread_mutex_unlock(&g_fileLock);
    return result;
}

int32_t RegSet(Platform*, RegKey key, const char* name, uint32_t type, const uint8_t* data,
               uint32_t size) {
    char path[kPathMax];
    int32_t access;
    if (!PathOf(key, path, &access)) return kErrorInvalidHandle;
    if (access != kKeyAllAccess) return kErrorAccessDenied;
    if (!name || size > kValueMax || (size > 0 && !data)) return kErrorCannotWrite;

    pthread_mutex_lock(&g_fileLock);
    int32_t result = kErrorCannotWrite;
    Line at;
    bool found = false;
    uint32_t used = 0;
    if (ReadRegistry(&g_file) && FindValue(g_file, path, name, &at, &found) &&
        TextWithValue(g_file, at, found, name, type, data, size, g_out, sizeof g_out, &used) &&
        ReplaceFile(RegistryPath(), g_out, used) == 0)
        result = 0;
    pthread_mutex_unlock(&g_fileLock);
    return result;
}

void RegClose(Platform*, RegKey key) {
    pthread_mutex_lock(&g_keyLock);
    if (OpenKey* k = KeyOf(key)) k->InUse = 0;
    pthread_mutex_unlock(&g_keyLock);
}

int32_t StartRestart(Platform*, const char*, uint32_t) { return 0; }

}  // namespace posix
}  // namespace veltram
