// Process, time, notices, the configuration file and the named region.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/posix/posix_platform.h"
#include "shared/notice.h"

namespace veltram {
namespace posix {

namespace {

constexpr size_t kShmNameMax = 200;

// Writes all of `data`, going on after a short write or a signal.
bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Once per process, where the file is still at its old place.
void TellOldConfigPlace(Platform* os, const char* path) {
    static int told = 0;
    if (__atomic_exchange_n(&told, 1, __ATOMIC_ACQ_REL) != 0) return;
    char line[PATH_MAX + 200];
    int n = snprintf(line, sizeof line,
                     "The configuration is read from %s, its old place, as %s does not exist: "
                     "move it there\n",
                     path, kConfigDefaultPath);
    if (n <= 0 || n >= static_cast<int>(sizeof line)) return;
    if (AppendNoticeLine(os, line, static_cast<uint32_t>(n)) == kNoticeNotRedirected)
        ShowNoticeBox(os, line, line, static_cast<uint32_t>(n));
}

// The file this process reads and writes; empty when VELTRAM_CONFIG names
// one longer than a path can be.
const char* ConfigPath(Platform* os) {
    static thread_local char path[PATH_MAX];
    if (LocateConfigFile(path, sizeof path) == kConfigAtOldPlace) TellOldConfigPlace(os, path);
    return path;
}

// "/name" for shm_open; false for a name that is not one plain word.
bool ShmName(const char* name, char* out, size_t size) {
    size_t n = name ? strlen(name) : 0;
    if (n == 0 || n > kShmNameMax || strchr(name, '/') || n + 2 > size) return false;
    out[0] = '/';
    memcpy(out + 1, name, n + 1);
    return true;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The date and time fields as SetLocalTime accepts them; the day of the
// week is ignored, as Windows does.
bool ValidTime(const SystemTime& t) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.Year < 1601 || t.Year > 30827 || t.Month < 1 || t.Month > 12) return false;
    int days = kDays[t.Month - 1] + (t.Month == 2 && IsLeapYear(t.Year) ? 1 : 0);
    return t.Day >= 1 && t.Day <= days && t.Hour < 24 && t.Minute < 60 && t.Second < 60 &&
           t.Milliseconds < 1000;
}

}  // namespace

uint32_t CurrentProcessId(Platform*) { return static_cast<uint32_t>(getpid()); }

void Sleep(Platform*, uint32_t milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void GetLocalTime(Platform*, SystemTime* out) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    out->Year = static_cast<uint16_t>(local.tm_year + 1900);
    out->Month = static_cast<uint16_t>(local.tm_mon + 1);
    out->DayOfWeek = static_cast<uint16_t>(local.tm_wday);   // 0 = Sunday on both
    out->Day = static_cast<uint16_t>(local.tm_mday);
    out->Hour = static_cast<uint16_t>(local.tm_hour);
    out->Minute = static_cast<uint16_t>(local.tm_min);
    out->Second = static_cast<uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);   // leap second
    out->Milliseconds = static_cast<uint16_t>(now.tv_nsec / 1000000L);
}

uint32_t MonotonicMilliseconds(Platform*) {
    // The coarse clock is a few times cheaper to read and fine enough for
    // what the core times with it (the tick, 1-4 ms).
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

uint64_t MonotonicMicroseconds(Platform*) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

void YieldThread(Platform*) { sched_yield(); }

int32_t UsableProcessors(Platform*) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

int32_t SetLocalTime(Platform*, const SystemTime* time) {
    // The time comes from the network: a field out of range is refused, as
    // Windows refuses it, instead of being carried into the next day.
    if (!time || !ValidTime(*time)) return 0;
    tm local{};
    local.tm_year = time->Year - 1900;
    local.tm_mon = time->Month - 1;
    local.tm_mday = time->Day;
    local.tm_hour = time->Hour;
    local.tm_min = time->Minute;
    local.tm_sec = time->Second;
    local.tm_isdst = -1;
    time_t seconds = mktime(&local);
    if (seconds == static_cast<time_t>(-1)) return 0;
    timespec when{seconds, static_cast<long>(time->Milliseconds) * 1000000L};
    return clock_settime(CLOCK_REALTIME, &when) == 0 ? 1 : 0;
}

namespace {

// The notices file cannot be used: said once on standard error, where the
// notices then go.
int32_t RefuseNoticesFile(const char* path, const char* why) {
    static int told = 0;
    if (__atomic_exchange_n(&told, 1, __ATOMIC_ACQ_REL) == 0) {
        char line[512];
        NoticesFileLine(path, why, line, sizeof line);
        WriteAll(STDERR_FILENO, line, static_cast<uint32_t>(strlen(line)));
    }
    return kNoticeNotRedirected;
}

}  // namespace

int32_t AppendNoticeLine(Platform*, const char* line, uint32_t length) {
    const char* path = secure_getenv("VELTRAM_NOTICES");
    if (!path || !path[0]) return kNoticeNotRedirected;
    char why[160];
    int fd = OpenNoticesFile(path, O_WRONLY | O_APPEND, why, sizeof why);
    if (fd < 0) return RefuseNoticesFile(path, why);
    // One write of the whole line: lines of several processes never mix.
    bool written = WriteAll(fd, line, length);
    close(fd);
    return written ? kNoticeAppended : kNoticeNotAppended;
}

// Linux has no message box: the line goes to standard error.
void ShowNoticeBox(Platform*, const char*, const char* line, uint32_t length) {
    WriteAll(STDERR_FILENO, line, length);
}

int32_t ConfigRead(Platform* os, char* buffer, uint32_t capacity) {
    const char* path = ConfigPath(os);
    bool notRegular = false;
    int32_t result = ReadConfigFile(path, buffer, capacity, &notRegular);
    // Every key reads the file anew: the refusal is said once.
    static int told = 0;
    Station* st = LayerOf(os)->St;
    if (notRegular && st && __atomic_exchange_n(&told, 1, __ATOMIC_ACQ_REL) == 0)
        Notice(st,
               "The configuration %s is not a regular file: it is not read, and every setting "
               "takes its default",
               path);
    return result;
}

int32_t ConfigWrite(Platform* os, const char* data, uint32_t length) {
    const char* path = ConfigPath(os);
    return path[0] ? ReplaceFile(path, data, length) : -1;
}

void ParentFolder(const char* path, char* out, size_t size) {
    const char* slash = strrchr(path, '/');
    size_t n = !slash ? 0 : slash == path ? 1 : static_cast<size_t>(slash - path);
    if (n == 0 || n >= size) {
        snprintf(out, size, "%s", n == 0 ? "." : "");
        return;
    }
    memcpy(out, path, n);
    out[n] = 0;
}

int32_t ReplaceFile(const char* path, const char* data, uint32_t length) {
    // A symbolic link stays: its target is what gets replaced.
    char target[PATH_MAX];
    if (!realpath(path, target)) {
        if (errno != ENOENT || strlen(path) >= sizeof target) return -1;
        strcpy(target, path);
    }
    char temp[PATH_MAX + 8];
    if (snprintf(temp, sizeof temp, "%s.XXXXXX", target) >= static_cast<int>(sizeof temp)) return -1;
    int fd = mkostemp(temp, O_CLOEXEC);
    if (fd < 0) return -1;

    struct stat old {};
    mode_t mode = 0644;
    bool existed = stat(target, &old) == 0;
    if (existed) mode = old.st_mode & 07777;
    bool ok = WriteAll(fd, data, length) && fchmod(fd, mode) == 0;
    // Only root can give the file back to its owner; anyone else keeps it.
    if (ok && existed && (old.st_uid != geteuid() || old.st_gid != getegid()))
        (void)!fchown(fd, old.st_uid, old.st_gid);
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp, target) == 0;
    if (!ok) {
        unlink(temp);
        return -1;
    }
    // The rename itself is made durable with the directory.
    char dir[PATH_MAX];
    ParentFolder(target, dir, sizeof dir);
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

int32_t RegionOpen(Platform* os, const char* name, uint32_t length, RegionMap* out) {
    *out = RegionMap{};
    char shm[kShmNameMax + 2];
    if (!ShmName(name, shm, sizeof shm) || length == 0) return kRegionCreateFailed;

    // Made for this station's users only; whether it was made here tells
    // whether the region existed.
    bool created = false;
    int fd = OpenStationObject(os, shm, &created, false);
    bool existed = !created;
    if (fd < 0) return kRegionCreateFailed;
    // The handle is the descriptor + 1, so that 0 still means none.
    out->Handle = static_cast<intptr_t>(fd) + 1;

    struct stat st {};
    if (fstat(fd, &st) != 0) return kRegionMapFailed;
    // A region of length 0 was never set up (its maker died before it
    // could size it): it holds nothing, so it is made now as a new one.
    if (existed && st.st_size == 0) existed = false;
    // One cut short under its users (a process of the group that truncated
    // it) is given its length back: what was cut reads zero again, and the
    // views of the processes still mapping it are whole again.
    bool regrow = existed && st.st_size < static_cast<off_t>(length);
    if (!existed || regrow) {
        char path[kShmNameMax + 16];
        snprintf(path, sizeof path, "/dev/shm%s", shm);
        // The memory is had now or never: a full /dev/shm is a refusal
        // here, not a SIGBUS at the first entry filed.
        if (ftruncate(fd, length) != 0 || ReserveObject(os, fd, path, length, false) != 0) {
            close(fd);
            out->Handle = 0;
            if (!existed) RegionRemove(name);
            return kRegionCreateFailed;
        }
        if (regrow)
            Notice(LayerOf(os)->St, "%s held %lld of the %u bytes it needs (cut short): lengthened",
                   path, static_cast<long long>(st.st_size), length);
        st.st_size = length;
    }
    if (st.st_size > UINT32_MAX) st.st_size = UINT32_MAX;
    uint32_t size = static_cast<uint32_t>(st.st_size);
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) return kRegionMapFailed;
    out->View = static_cast<uint8_t*>(view);
    out->Length = size;
    out->Existed = existed ? 1 : 0;
    return kRegionOk;
}

void RegionClose(Platform*, RegionMap* map) {
    if (map->View) munmap(map->View, map->Length);
    if (map->Handle > 0) close(static_cast<int>(map->Handle - 1));
    *map = RegionMap{};
}

// A futex on the word itself, not private: the word lies in memory that
// other processes map. The channel is what Windows needs; here the word
// names itself.
int32_t WaitOnWord(Platform*, const uint32_t* word, uint32_t expected, uint32_t milliseconds,
                   uint32_t) {
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    long r = syscall(SYS_futex, const_cast<uint32_t*>(word), FUTEX_WAIT, expected, &left,
                     nullptr, 0);
    return r != 0 && errno == ETIMEDOUT ? 0 : 1;
}

void WakeWord(Platform*, uint32_t* word, uint32_t) {
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void RegionRemove(const char* name) {
    char shm[kShmNameMax + 2];
    if (ShmName(name, shm, sizeof shm)) shm_unlink(shm);
}

}  // namespace posix
}  // namespace veltram
