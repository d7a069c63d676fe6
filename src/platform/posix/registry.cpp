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

// Windows error codes the callers see.
constexpr int32_t kErrorFileNotFound = 2;
constexpr int32_t kErrorAccessDenied = 5;
constexpr int32_t kErrorInvalidHandle = 6;
constexpr int32_t kErrorMoreData = 234;
constexpr int32_t kErrorCannotWrite = 1013;   // ERROR_CANTWRITE

const char* RegistryPath() {
    const char* path = secure_getenv("VELTRAM_REGISTRY");
    return path && path[0] ? path : kDefaultRegistryPath;
}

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

OpenKey* KeyOf(Layer* layer, RegKey key) {
    if (key < 1 || key > kOpenKeys || !layer->Keys[key - 1].InUse) return nullptr;
    return &layer->Keys[key - 1];
}

// Copies the path of an open key; false for a handle that is not open.
bool PathOf(Layer* layer, RegKey key, char (&path)[kPathMax], int32_t* access) {
    pthread_mutex_lock(&layer->KeyLock);
    OpenKey* k = KeyOf(layer, key);
    if (k) {
        memcpy(path, k->Path, kPathMax);
        *access = k->Access;
    }
    pthread_mutex_unlock(&layer->KeyLock);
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

RegKey RegOpen(Platform* os, const char* path, int32_t access) {
    Layer* layer = LayerOf(os);
    char normal[kPathMax];
    if (!path || !NormalizePath(path, normal)) return 0;
    pthread_mutex_lock(&layer->FileLock);
    bool exists = ReadRegistry(&layer->File) && KeyExists(layer->File, normal);
    pthread_mutex_unlock(&layer->FileLock);
    if (!exists) return 0;
    // Full access needs the right to change the registry, as on Windows.
    if (access == kKeyAllAccess && !Writable()) return 0;

    pthread_mutex_lock(&layer->KeyLock);
    RegKey handle = 0;
    for (int i = 0; i < kOpenKeys && handle == 0; i++)
        if (!layer->Keys[i].InUse) {
            layer->Keys[i].InUse = 1;
            layer->Keys[i].Access = access;
            memcpy(layer->Keys[i].Path, normal, kPathMax);
            handle = i + 1;
        }
    pthread_mutex_unlock(&layer->KeyLock);
    return handle;
}

int32_t RegQuery(Platform* os, RegKey key, const char* name, uint8_t* buffer, uint32_t* size,
                 uint32_t* type) {
    char path[kPathMax];
    int32_t access;
    Layer* layer = LayerOf(os);
    if (!PathOf(layer, key, path, &access)) return kErrorInvalidHandle;
    pthread_mutex_lock(&layer->FileLock);
    int32_t result = kErrorFileNotFound;
    Line at;
    bool found = false;
    uint8_t data[kValueMax];
    uint32_t length, valueType;
    const RegistryText& file = layer->File;
    if (ReadRegistry(&layer->File) && FindValue(file, path, name ? name : "", &at, &found) && found &&
        DecodeValue(file, at, data, &length, &valueType)) {
        if (type) *type = valueType;
        if (!buffer || !size || *size < length) {
            result = buffer ? kErrorMoreData : 0;
        } else {
            memcpy(buffer, data, length);
            result = 0;
        }
        if (size) *size = length;
    }
    pthread_mutex_unlock(&layer->FileLock);
    return result;
}

int32_t RegSet(Platform* os, RegKey key, const char* name, uint32_t type, const uint8_t* data,
               uint32_t size) {
    char path[kPathMax];
    int32_t access;
    Layer* layer = LayerOf(os);
    if (!PathOf(layer, key, path, &access)) return kErrorInvalidHandle;
    if (access != kKeyAllAccess) return kErrorAccessDenied;
    if (!name || size > kValueMax || (size > 0 && !data)) return kErrorCannotWrite;

    pthread_mutex_lock(&layer->FileLock);
    int32_t result = kErrorCannotWrite;
    Line at;
    bool found = false;
    uint32_t used = 0;
    if (ReadRegistry(&layer->File) && FindValue(layer->File, path, name, &at, &found) &&
        TextWithValue(layer->File, at, found, name, type, data, size, layer->Out,
                      sizeof layer->Out, &used) &&
        ReplaceFile(RegistryPath(), layer->Out, used) == 0)
        result = 0;
    pthread_mutex_unlock(&layer->FileLock);
    return result;
}

void RegClose(Platform* os, RegKey key) {
    Layer* layer = LayerOf(os);
    pthread_mutex_lock(&layer->KeyLock);
    if (OpenKey* k = KeyOf(layer, key)) k->InUse = 0;
    pthread_mutex_unlock(&layer->KeyLock);
}

int32_t StartRestart(Platform*, const char*, uint32_t) { return 0; }

}  // namespace posix
}  // namespace veltram
