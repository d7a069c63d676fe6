// Key files, the station's state file and the MACs, translated: the files
// are read and replaced as the configuration is, the MACs are libgcrypt's.
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>

#include <cstdio>
#include <cstring>

#include "platform/gcrypt_mac.h"
#include "platform/posix/posix_platform.h"
#include "shared/key_file.h"

namespace veltram {
namespace posix {

namespace {

// Beside the configuration file, with ".state" after its name.
bool StatePath(char* path, size_t size) {
    char config[PATH_MAX];
    if (LocateConfigFile(config, sizeof config) < 0 || !config[0]) return false;
    int n = snprintf(path, size, "%s.state", config);
    return n > 0 && static_cast<size_t>(n) < size;
}

}  // namespace

int32_t SecretFileRead(Platform*, const char* path, char* buffer, uint32_t capacity,
                       uint32_t* exposure) {
    *exposure = 0;
    int32_t n = ReadConfigFile(path, buffer, capacity);
    if (n < 0) return n;
    struct stat st {};
    if (stat(path, &st) != 0) return kConfigUnusable;
    if (st.st_mode & (S_IROTH | S_IWOTH)) *exposure |= kExposedOthers;
    if (st.st_mode & (S_IRGRP | S_IWGRP)) *exposure |= kExposedGroup;
    return n;
}

// One stat: a file written in place changes its times and size, one put in
// its place by a rename its inode, a chmod its mode and change time.
int32_t SecretFileStamp(Platform*, const char* path, uint64_t* stamp) {
    *stamp = 0;
    struct stat st {};
    if (stat(path, &st) != 0) return errno == ENOENT ? kConfigMissing : kConfigUnusable;
    const uint64_t parts[] = {static_cast<uint64_t>(st.st_dev),
                              static_cast<uint64_t>(st.st_ino),
                              static_cast<uint64_t>(st.st_size),
                              static_cast<uint64_t>(st.st_mode),
                              static_cast<uint64_t>(st.st_mtim.tv_sec),
                              static_cast<uint64_t>(st.st_mtim.tv_nsec),
                              static_cast<uint64_t>(st.st_ctim.tv_sec),
                              static_cast<uint64_t>(st.st_ctim.tv_nsec)};
    *stamp = FileStampOf(parts, static_cast<int>(sizeof parts / sizeof parts[0]));
    return 0;
}

int32_t StateRead(Platform*, char* buffer, uint32_t capacity) {
    char path[PATH_MAX + 8];
    if (!StatePath(path, sizeof path)) return kConfigMissing;
    return ReadConfigFile(path, buffer, capacity);
}

int32_t StateWrite(Platform*, const char* data, uint32_t length) {
    char path[PATH_MAX + 8];
    if (!StatePath(path, sizeof path)) return -1;
    return ReplaceFile(path, data, length);
}

int32_t MacOpen(Platform*, const uint8_t* key, uint32_t length, intptr_t* handle) {
    return GcryptMacOpen(LinkedGcrypt(), key, length, handle);
}

int32_t MacCompute(Platform*, intptr_t handle, const uint8_t* data, uint32_t length, uint8_t* out) {
    return GcryptMacCompute(LinkedGcrypt(), handle, data, length, out);
}

void MacClose(Platform*, intptr_t handle) { GcryptMacClose(LinkedGcrypt(), handle); }

}  // namespace posix
}  // namespace veltram
