// The station's objects in /dev/shm (the shared block, its load lock, the
// owner's mark and the queue region), which only the station's users may
// touch, and the owner's mark itself.
//
// An object is made with O_EXCL and O_NOFOLLOW, mode 0660 whatever the
// umask, in the creator's group or in the group that VELTRAM_GROUP names.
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

constexpr mode_t kObjectMode = 0660;
constexpr int kOpenRounds = 3;
constexpr const char* kOwnerMarkName = "/veltram.owner";

// The group VELTRAM_GROUP names (a name or a number); false when unset or
// unknown, and the creator's group stays.
bool StationGroup(gid_t* gid) {
    const char* name = secure_getenv("VELTRAM_GROUP");
    if (!name || !name[0]) return false;
    char* end = nullptr;
    unsigned long number = strtoul(name, &end, 10);
    if (*end == 0) {
        *gid = static_cast<gid_t>(number);
        return true;
    }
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
        layer->OwnerMarkFd = OpenStationObject(os, kOwnerMarkName, &created, false);
    }
    int fd = layer->OwnerMarkFd;
    pthread_mutex_unlock(&layer->OwnerMarkLock);
    return fd;
}

}  // namespace

int OpenStationObject(Platform* os, const char* name, bool* created, bool quiet) {
    *created = false;
    char path[256];
    snprintf(path, sizeof path, "/dev/shm%s", name);
    for (int round = 0; round < kOpenRounds; round++) {
        int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kObjectMode);
        if (fd >= 0) {
            gid_t gid;
            if (StationGroup(&gid)) (void)!fchown(fd, static_cast<uid_t>(-1), gid);
            // The umask has no say: the owner and the group, nobody else.
            fchmod(fd, kObjectMode);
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
            // One of ours from a build that let everyone in: no longer.
            if (st.st_uid == geteuid() && (st.st_mode & 0007) != 0) fchmod(fd, st.st_mode & 0770);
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

void OpenOwnerMark(Platform* os) { OwnerMarkFd(os); }

void CloseOwnerMark(Layer* layer) {
    pthread_mutex_lock(&layer->OwnerMarkLock);
    // Closing drops this process's lock on it.
    if (layer->OwnerMarkFd >= 0) close(layer->OwnerMarkFd);
    layer->OwnerMarkFd = -1;
    pthread_mutex_unlock(&layer->OwnerMarkLock);
}

// The mark is a write lock on /dev/shm/veltram.owner, which the kernel
// drops when its holder ends, however it ends; a forked child does not
// inherit it. The stamp is not needed: a lock outlives no process.
int32_t OwnerMarkTake(Platform* os, uint32_t* stamp) {
    *stamp = 0;
    int fd = OwnerMarkFd(os);
    // Without the file the service still starts, unmarked.
    if (fd < 0) return 1;
    return SetRecordLock(fd, F_WRLCK) ? 1 : 0;
}

void OwnerMarkRelease(Platform* os) {
    int fd = OwnerMarkFd(os);
    if (fd >= 0) SetRecordLock(fd, F_UNLCK);
}

// Only the owner, or a process starting the service, holds the lock.
int32_t OwnerAlive(Platform* os, uint32_t, uint32_t) {
    int fd = OwnerMarkFd(os);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // When it cannot be told, the owner is taken as alive: no second service.
    if (fd < 0 || fcntl(fd, F_GETLK, &lock) != 0) return 1;
    return lock.l_type != F_UNLCK ? 1 : 0;
}

// A process of another user still exists (EPERM); only ESRCH says none does.
int32_t ProcessAlive(Platform*, uint32_t pid) {
    if (pid == 0 || pid > 0x7FFFFFFFu) return 0;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH ? 1 : 0;
}

}  // namespace posix
}  // namespace veltram
