// The station's objects in /dev/shm (the shared block, its load lock, the
// owner's mark and the queue region), which only the station's users may
// touch, and the owner's mark itself.
//
// An object is made with O_EXCL and O_NOFOLLOW, mode 0660 whatever the
// umask (0640 for what steers the station, 0600 for the owner's mark), in
// the station's group: the one VELTRAM_GROUP names, else the group
// `veltram` where it exists, else the creator's. One found in another group
// is given the station's group by whoever may (its owner, or root), so a
// root process that merely looked first leaves no root-only object behind.
// One that exists is used only when it is a plain object of this user or
// of root: anything else (another user's object, a symbolic link) is never
// adopted. Root removes it and makes its own (that is safe: no process of
// the station can have used it); any other user refuses it with a notice
// that names the object and its owner.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/posix/posix_platform.h"
#include "shared/notice.h"

namespace veltram {
namespace posix {

namespace {

constexpr int kOpenRounds = 3;
constexpr const char* kOwnerMarkName = "/veltram.owner";
// A group member cannot lock what it cannot open: the mark is the
// station's user's alone.
constexpr mode_t kOwnerMarkMode = 0600;
// What steers the station: its user writes it, the group reads it.
constexpr const char* kSteeringName = "/veltram.steer";
constexpr mode_t kSteeringMode = 0640;
// The group of a station whose environment names none.
constexpr const char* kPackageGroup = "veltram";

bool GroupByName(const char* name, gid_t* gid) {
    group entry{};
    group* found = nullptr;
    char buffer[4096];
    if (getgrnam_r(name, &entry, buffer, sizeof buffer, &found) != 0 || !found) return false;
    *gid = found->gr_gid;
    return true;
}

// "nobody (uid 65534)", or "uid 1234" for a user without a name.
void UserName(uid_t uid, char* out, size_t size) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        snprintf(out, size, "%s (uid %u)", found->pw_name, static_cast<unsigned>(uid));
    else
        snprintf(out, size, "uid %u", static_cast<unsigned>(uid));
}

void GroupName(gid_t gid, char* out, size_t size) {
    group entry{};
    group* found = nullptr;
    char buffer[4096];
    if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        snprintf(out, size, "%s", found->gr_name);
    else
        snprintf(out, size, "%u", static_cast<unsigned>(gid));
}

void Say(Platform* os, bool quiet, const char* format, const char* object, const char* detail) {
    if (!quiet) Notice(LayerOf(os)->St, format, object, detail);
}

bool SetRecordLock(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    for (;;) {
        if (fcntl(fd, F_SETLK, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// This process's descriptor of the owner's mark, opened at the first use.
int OwnerMarkFd(Platform* os) {
    Layer* layer = LayerOf(os);
    pthread_mutex_lock(&layer->OwnerMarkLock);
    if (layer->OwnerMarkFd < 0) {
        bool created;
        // Quiet but for root: a group member is not meant to open it, and
        // root's replacing of another user's mark is worth a word.
        layer->OwnerMarkFd =
            OpenStationObject(os, kOwnerMarkName, &created, geteuid() != 0, kOwnerMarkMode);
    }
    int fd = layer->OwnerMarkFd;
    pthread_mutex_unlock(&layer->OwnerMarkLock);
    return fd;
}

// The start of process `pid` (field 22 of /proc/PID/stat) folded into 32
// bits, never 0; 0 when it cannot be read.
uint32_t ProcessStartStamp(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[1024];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = 0;
    // The name in parentheses may hold blanks: fields count from its end.
    char* at = strrchr(text, ')');
    if (!at) return 0;
    int field = 2;
    for (at++; *at && field < 22; at++)
        if (*at == ' ') field++;
    if (field != 22) return 0;
    unsigned long long start = strtoull(at, nullptr, 10);
    uint32_t folded = static_cast<uint32_t>(start ^ (start >> 32));
    return folded != 0 ? folded : 1;
}

// The process holding a lock on `fd`, 0 when none (or none could be told).
pid_t LockHolder(int fd) {
    struct flock who {};
    who.l_type = F_WRLCK;
    who.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &who) != 0 || who.l_type == F_UNLCK) return 0;
    return who.l_pid;
}

// A process of this user or of root: one of the station's. One that
// cannot be looked at is not.
bool StationsProcess(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
    struct stat st {};
    return stat(path, &st) == 0 && (st.st_uid == geteuid() || st.st_uid == 0);
}

bool SameObject(int fd, const char* name) {
    char path[64];
    snprintf(path, sizeof path, "/dev/shm%s", name);
    struct stat byName {}, byFd {};
    return fstat(fd, &byFd) == 0 && lstat(path, &byName) == 0 && byName.st_dev == byFd.st_dev &&
           byName.st_ino == byFd.st_ino;
}

// The mark held by a process not of the station: removed and made anew
// (this user may remove what it or root made). The new descriptor, or -1.
int RemakeOwnerMark(Platform* os, int fd) {
    Layer* layer = LayerOf(os);
    pthread_mutex_lock(&layer->OwnerMarkLock);
    if (layer->OwnerMarkFd == fd) {
        if (SameObject(fd, kOwnerMarkName)) shm_unlink(kOwnerMarkName);
        close(fd);
        bool created;
        layer->OwnerMarkFd = OpenStationObject(os, kOwnerMarkName, &created, true, kOwnerMarkMode);
    }
    int now = layer->OwnerMarkFd;
    pthread_mutex_unlock(&layer->OwnerMarkLock);
    return now;
}

// The descriptor of the mark as it is named now: one made anew by an owner
// since this process opened its own is opened again.
int CurrentOwnerMarkFd(Platform* os) {
    Layer* layer = LayerOf(os);
    int fd = OwnerMarkFd(os);
    if (fd < 0 || SameObject(fd, kOwnerMarkName)) return fd;
    pthread_mutex_lock(&layer->OwnerMarkLock);
    // This process's own lock is never dropped so: it holds the mark it took.
    if (layer->OwnerMarkFd == fd && !__atomic_load_n(&layer->OwnerMarkHeld, __ATOMIC_ACQUIRE)) {
        close(fd);
        layer->OwnerMarkFd = -1;
    }
    pthread_mutex_unlock(&layer->OwnerMarkLock);
    return OwnerMarkFd(os);
}

}  // namespace

bool StationGroup(gid_t* gid) {
    const char* name = secure_getenv("VELTRAM_GROUP");
    if (!name || !name[0]) return GroupByName(kPackageGroup, gid);
    char* end = nullptr;
    unsigned long number = strtoul(name, &end, 10);
    if (*end == 0) {
        *gid = static_cast<gid_t>(number);
        return true;
    }
    return GroupByName(name, gid);
}

int OpenStationObject(Platform* os, const char* name, bool* created, bool quiet, mode_t mode) {
    *created = false;
    char path[256];
    snprintf(path, sizeof path, "/dev/shm%s", name);
    for (int round = 0; round < kOpenRounds; round++) {
        int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            gid_t gid;
            if (StationGroup(&gid)) (void)!fchown(fd, static_cast<uid_t>(-1), gid);
            // The umask has no say: the owner and the group, nobody else.
            fchmod(fd, mode);
            *created = true;
            return fd;
        }
        if (errno != EEXIST) {
            Say(os, quiet, "%s cannot be made: %s", path, strerror(errno));
            return -1;
        }
        fd = shm_open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
        int openError = errno;
        struct stat st {};
        bool known = fd >= 0 ? fstat(fd, &st) == 0 : lstat(path, &st) == 0;
        if (!known) {
            if (fd >= 0) close(fd);
            continue;   // gone meanwhile: made anew in the next round
        }
        bool trusted = S_ISREG(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == 0);
        if (fd >= 0 && trusted) {
            bool mine = st.st_uid == geteuid() || geteuid() == 0;
            // One of ours from a build that let everyone in, or let the
            // group in further than this object's mode: no longer.
            if (mine && (st.st_mode & 0777 & ~mode) != 0) fchmod(fd, st.st_mode & mode);
            gid_t gid;
            if (mine && StationGroup(&gid) && st.st_gid != gid)
                (void)!fchown(fd, static_cast<uid_t>(-1), gid);
            return fd;
        }
        if (fd >= 0) close(fd);
        char owner[160];
        UserName(st.st_uid, owner, sizeof owner);
        if (trusted) {
            char why[480];
            snprintf(why, sizeof why, "%s, owner %s", strerror(openError), owner);
            // Refused by the mode: this user is not in the objects' group.
            if (openError == EACCES) {
                char group[128];
                GroupName(st.st_gid, group, sizeof group);
                snprintf(why, sizeof why,
                         "%s, owner %s, group %s: put this user in that group, or start the "
                         "station with VELTRAM_GROUP naming one of this user's",
                         strerror(openError), owner, group);
            }
            Say(os, quiet, "%s cannot be opened: %s", path, why);
            return -1;
        }
        if (geteuid() == 0 && shm_unlink(name) == 0) {
            Say(os, quiet, "%s belonged to %s: removed and made anew", path, owner);
            continue;
        }
        Say(os, quiet, "%s belongs to %s, not to this user or root: not used", path, owner);
        return -1;
    }
    Say(os, quiet, "%s cannot be made: %s", path, "it keeps coming back");
    return -1;
}

int ReserveObject(Platform* os, int fd, const char* path, uint64_t length, bool quiet) {
    int error;
    do error = posix_fallocate(fd, 0, static_cast<off_t>(length));
    while (error == EINTR);
    if (error != 0 && !quiet) {
        char why[160];
        snprintf(why, sizeof why, "%llu bytes cannot be reserved (%s)",
                 static_cast<unsigned long long>(length), strerror(error));
        Notice(LayerOf(os)->St, "%s cannot be made: %s", path, why);
    }
    return error;
}

int32_t SteeringOpen(Platform* os, uint32_t length, int32_t writable, RegionMap* out) {
    *out = RegionMap{};
    char path[64];
    snprintf(path, sizeof path, "/dev/shm%s", kSteeringName);
    bool created = false;
    int fd = writable ? OpenStationObject(os, kSteeringName, &created, false, kSteeringMode)
                      : shm_open(kSteeringName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return kRegionCreateFailed;
    struct stat st {};
    bool usable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (usable && !writable) {
        // Read only where nobody but this user or root can have written
        // it, and whole: a reader never maps past its end.
        bool ours = st.st_uid == geteuid();
        usable = (ours || (st.st_uid == 0 && (st.st_mode & 0022) == 0)) &&
                 st.st_size >= static_cast<off_t>(length);
    }
    if (usable && writable && st.st_size < static_cast<off_t>(length))
        usable = ftruncate(fd, length) == 0 && ReserveObject(os, fd, path, length, false) == 0;
    void* view = usable ? mmap(nullptr, length, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                               MAP_SHARED, fd, 0)
                        : MAP_FAILED;
    if (view == MAP_FAILED) {
        close(fd);
        return kRegionCreateFailed;
    }
    out->View = static_cast<uint8_t*>(view);
    out->Length = length;
    out->Existed = created ? 0 : 1;
    out->Handle = static_cast<intptr_t>(fd) + 1;
    return kRegionOk;
}

void OpenOwnerMark(Platform* os) { OwnerMarkFd(os); }

void CloseOwnerMark(Layer* layer) {
    pthread_mutex_lock(&layer->OwnerMarkLock);
    // Closing drops this process's lock on it.
    if (layer->OwnerMarkFd >= 0) close(layer->OwnerMarkFd);
    layer->OwnerMarkFd = -1;
    __atomic_store_n(&layer->OwnerMarkHeld, 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&layer->OwnerMarkLock);
}

// The mark is a write lock on /dev/shm/veltram.owner, which the kernel
// drops when its holder ends, however it ends; a forked child does not
// inherit it. Its mode lets only the station's user (and root) open it, so
// no group member can hold it; one that still holds it from a descriptor
// opened before (when the group could) is not waited for: the mark is
// made anew, and the stale one keeps its lock to itself. The stamp is the
// process's start, which tells a later process given the owner's id.
int32_t OwnerMarkTake(Platform* os, uint32_t* stamp) {
    *stamp = ProcessStartStamp(getpid());
    int fd = OwnerMarkFd(os);
    // Without the file the service still starts, unmarked.
    if (fd < 0) return 1;
    bool taken = SetRecordLock(fd, F_WRLCK);
    if (!taken) {
        pid_t holder = LockHolder(fd);
        if (holder <= 0 || StationsProcess(holder)) return 0;
        fd = RemakeOwnerMark(os, fd);
        taken = fd >= 0 && SetRecordLock(fd, F_WRLCK);
    }
    if (taken) __atomic_store_n(&LayerOf(os)->OwnerMarkHeld, 1, __ATOMIC_RELEASE);
    return taken ? 1 : 0;
}

void OwnerMarkRelease(Platform* os) {
    int fd = OwnerMarkFd(os);
    if (fd >= 0) SetRecordLock(fd, F_UNLCK);
    __atomic_store_n(&LayerOf(os)->OwnerMarkHeld, 0, __ATOMIC_RELEASE);
}

// Only the owner, or a process starting the service, holds the lock; a
// process that may not open the mark (a group member) asks whether the
// owner's process with its start still exists.
int32_t OwnerAlive(Platform* os, uint32_t pid, uint32_t stamp) {
    if (pid == 0 || pid > 0x7FFFFFFFu) return 0;
    int fd = CurrentOwnerMarkFd(os);
    // Who may open the mark (the station's user, root) asks its lock, which
    // tells also of a holder in another PID namespace sharing this /dev/shm
    // (whose ids mean nothing here). A group member, who may not, goes by
    // the id and the start it was given.
    if (fd < 0) {
        if (stamp != 0) {
            uint32_t now = ProcessStartStamp(static_cast<pid_t>(pid));
            if (now != 0 && now != stamp) return 0;
        }
        return ProcessAlive(os, pid);
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // When it cannot be told, the owner is taken as alive: no second service.
    if (fcntl(fd, F_GETLK, &lock) != 0) return 1;
    return lock.l_type != F_UNLCK ? 1 : 0;
}

// A process of another user still exists (EPERM); only ESRCH says none does.
int32_t ProcessAlive(Platform*, uint32_t pid) {
    if (pid == 0 || pid > 0x7FFFFFFFu) return 0;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH ? 1 : 0;
}

}  // namespace posix
}  // namespace veltram
