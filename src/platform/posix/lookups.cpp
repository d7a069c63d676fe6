// What a client of the library reads as the library does: the
// configuration file's place and text, and this host's addresses by name.
// Nothing here keeps state, so the tool links this part of the layer alone.
#include "platform/posix/lookups.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace veltram {
namespace posix {

namespace {

constexpr size_t kHostNameSize = 128;
constexpr size_t kLookupBufferSize = 16384;

}  // namespace

int OpenNoticesFile(const char* path, int access, char* why, size_t whySize) {
    // Never through a symbolic link planted in the file's place, and never
    // waiting: O_NONBLOCK opens a FIFO at once (or fails, ENXIO, for a
    // writer without a reader), and only a regular file is kept.
    int fd = open(path, access | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0640);
    if (fd < 0) {
        int e = errno;
        // ENXIO: a FIFO without a reader; EISDIR: a directory opened to write.
        if (e == ENXIO || e == EISDIR)
            snprintf(why, whySize, "which is not a regular file");
        else
            snprintf(why, whySize, "which cannot be opened (%s)", strerror(e));
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        snprintf(why, whySize, "which is not a regular file");
        return -1;
    }
    return fd;
}

void NoticesFileLine(const char* path, const char* why, char* line, size_t size) {
    // A path of any length gives a line that fits: its head, then "...".
    const int kShown = 200;
    snprintf(line, size, "VELTRAM_NOTICES names %.*s%s, %s: notices go to standard error\n", kShown,
             path, strlen(path) > static_cast<size_t>(kShown) ? "..." : "", why);
}

int32_t LocateConfigFile(char* path, size_t size) {
    if (size == 0) return kConfigPathTooLong;
    path[0] = 0;
    const char* named = secure_getenv("VELTRAM_CONFIG");
    if (named && named[0]) {
        if (strlen(named) >= size) return kConfigPathTooLong;
        memcpy(path, named, strlen(named) + 1);
        return kConfigNamed;
    }
    // The old place only while the new one holds nothing at all.
    struct stat st {};
    bool atNew = lstat(kConfigDefaultPath, &st) == 0 || errno != ENOENT;
    bool atOld = !atNew && lstat(kConfigOldPath, &st) == 0;
    snprintf(path, size, "%s", atOld ? kConfigOldPath : kConfigDefaultPath);
    return atOld ? kConfigAtOldPlace : kConfigAtDefault;
}

int32_t ReadConfigFile(const char* path, char* buffer, uint32_t capacity, bool* notRegular) {
    if (notRegular) *notRegular = false;
    if (!path[0]) return kConfigUnusable;
    // Opened without waiting (a FIFO opens at once then) and read only when
    // it is a regular file: a FIFO or a device would hold the reader, and
    // with it the load of every process, without end.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? kConfigMissing : kConfigUnusable;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (notRegular) *notRegular = true;
        close(fd);
        return kConfigUnusable;
    }
    uint32_t used = 0;
    int32_t result = kConfigUnusable;
    for (;;) {
        char extra;
        // One byte past the capacity tells a file that does not fit.
        char* into = used < capacity ? buffer + used : &extra;
        size_t room = used < capacity ? capacity - used : 1;
        ssize_t n = read(fd, into, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
            result = used <= INT32_MAX ? static_cast<int32_t>(used) : kConfigUnusable;
            break;
        }
        if (into == &extra) break;
        used += static_cast<uint32_t>(n);
    }
    close(fd);
    return result;
}

int32_t HostAddresses(Platform*, uint8_t (*addresses)[4], int32_t capacity) {
    char name[kHostNameSize + 1] = {};
    if (gethostname(name, kHostNameSize) != 0) return -1;
    // gethostbyname keeps the lookup's order (/etc/hosts, then DNS), which
    // decides what "neta" and "netb" are; getaddrinfo would sort it.
    hostent entry{};
    hostent* result = nullptr;
    int error = 0;
    char buffer[kLookupBufferSize];
    if (gethostbyname_r(name, &entry, buffer, sizeof buffer, &result, &error) != 0 || !result)
        return -1;
    if (result->h_addrtype != AF_INET || result->h_length != 4) return -1;
    int32_t count = 0;
    for (char** a = result->h_addr_list; a && *a && count < capacity; a++)
        memcpy(addresses[count++], *a, 4);
    return count;
}

}  // namespace posix
}  // namespace veltram
