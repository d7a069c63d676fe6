// What the image's shared section and DLL entry are on Windows: the
// process's station, set up by the library's constructor and taken down by
// its destructor, and the shared block with its lifetime.
//
// SharedNodeState lives in the shared-memory object "veltram.node" of this
// mount namespace's /dev/shm (one station a namespace), and the layer keeps
// the lifetime that Windows gives a shared section:
// - Every process that has the library loaded holds a read lock on the
//   block (fcntl record locks: the kernel drops them when a process ends,
//   however it ends, and a forked child does not inherit them).
// - Loading and unloading are serialised by a write lock on
//   "veltram.lock", which no process holds for longer than its own load or
//   unload.
// - A loader that can take the block's write lock knows that no live
//   process uses it: the block is fresh. A block left by killed processes
//   is removed, with their queue region, and made anew from the initial
//   values. Otherwise the loader takes its read lock beside the others'.
// - An unloader that can then turn its read lock into the write lock is the
//   last one: it removes the block and the queue region, so the next load
//   starts afresh.
// The lock file stays in /dev/shm: removing it would let two loaders lock
// two different files. Every object is made and opened so that only the
// station's users can touch it (station_objects.cpp).
//
// A load that cannot be done (the load lock held too long, an object
// refused) says why; the exports then answer as an inert library, and a
// later call tries the load again.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include "library/library.h"
#include "library/this_station.h"
#include "platform/posix/posix_platform.h"
#include "queues/region.h"
#include "shared/notice.h"

namespace veltram {

namespace {

constexpr const char* kBlockName = "/veltram.node";
constexpr const char* kLoadLockName = "/veltram.lock";
// A load or unload takes milliseconds; one that holds the lock this long
// belongs to a process that is stopped, and this process does without.
constexpr int kLoadLockWaitMs = 10000;
// A later try waits less, and comes at most once a second.
constexpr int kRetryLockWaitMs = 100;
constexpr int kRetryEveryMs = 1000;

SharedNodeState* g_shared = nullptr;
ProcessState g_process;
Platform g_platform;
Station g_station;
// The layer's state for this process's station (made on first use, so it
// is ready whatever the order of start-up code).
posix::Layer& ThisLayer() {
    static posix::Layer layer;
    return layer;
}
Station* g_ready = nullptr;   // what ThisStation returns (atomic)
int g_blockFd = -1;
int g_loadLockFd = -1;
pid_t g_loader = 0;   // the process that ran the constructor
int g_loadFailed = 0;   // the load could not be done: a later call tries again (atomic)
int64_t g_lastTryMs = 0;
pthread_mutex_t g_retryLock = PTHREAD_MUTEX_INITIALIZER;

int64_t NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool SetLock(int fd, short type, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    for (;;) {
        if (fcntl(fd, wait ? F_SETLKW : F_SETLK, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// Whether `fd` is still the object that `name` names (a root loader may
// have replaced another user's lock file meanwhile).
bool StillNamed(int fd, const char* name) {
    char path[64];
    snprintf(path, sizeof path, "/dev/shm%s", name);
    struct stat byName {}, byFd {};
    return fstat(fd, &byFd) == 0 && lstat(path, &byName) == 0 && byName.st_dev == byFd.st_dev &&
           byName.st_ino == byFd.st_ino;
}

// The load lock, waited for a bounded time; a wait that gives up says so.
bool TakeLoadLock(int waitMs, bool quiet) {
    pid_t holder = 0;
    for (int round = 0; round < 3; round++) {
        bool created;
        g_loadLockFd = posix::OpenStationObject(&g_platform, kLoadLockName, &created, quiet);
        if (g_loadLockFd < 0) return false;
        bool locked = false;
        for (int waited = 0; waited < waitMs && !locked; waited++) {
            locked = SetLock(g_loadLockFd, F_WRLCK, false);
            if (locked || (errno != EAGAIN && errno != EACCES)) break;
            timespec ms{0, 1000000L};
            nanosleep(&ms, nullptr);
        }
        if (locked && StillNamed(g_loadLockFd, kLoadLockName)) return true;
        if (!locked) {
            struct flock who {};
            who.l_type = F_WRLCK;
            if (fcntl(g_loadLockFd, F_GETLK, &who) == 0 && who.l_type != F_UNLCK) holder = who.l_pid;
        }
        close(g_loadLockFd);
        g_loadLockFd = -1;
        if (!locked) break;
    }
    if (!quiet)
        Notice(&g_station,
               "/dev/shm/veltram.lock has been held by process %d for more than %d seconds: the "
               "library is not set up yet, and the next call tries again",
               static_cast<int>(holder), waitMs / 1000);
    return false;
}

void ReleaseLoadLock() {
    if (g_loadLockFd < 0) return;
    close(g_loadLockFd);   // closing drops the lock
    g_loadLockFd = -1;
}

// Opens the block and takes this process's read lock on it, making it
// fresh when no live process holds it. The mapped block, or null.
SharedNodeState* OpenBlock(bool quiet) {
    bool created;
    int fd = posix::OpenStationObject(&g_platform, kBlockName, &created, quiet);
    if (fd < 0) return nullptr;
    bool fresh = SetLock(fd, F_WRLCK, false);
    if (fresh) {
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            close(fd);
            return nullptr;
        }
        if (st.st_size != 0) {
            // Left by processes that were killed: not one of them is alive,
            // so their block and queue region go, and a new block is made
            // (a mapping a forked child may still hold stays its own).
            close(fd);
            shm_unlink(kBlockName);
            fd = posix::OpenStationObject(&g_platform, kBlockName, &created, quiet);
            if (fd < 0 || !SetLock(fd, F_WRLCK, false)) {
                if (fd >= 0) close(fd);
                return nullptr;
            }
        }
        posix::RegionRemove(QueueRegionName());
        // Its memory had now: a full /dev/shm refuses the load with a
        // notice, where touching the block later would be a bus error.
        if (ftruncate(fd, sizeof(SharedNodeState)) != 0 ||
            posix::ReserveObject(&g_platform, fd, "/dev/shm/veltram.node", sizeof(SharedNodeState),
                                 quiet) != 0) {
            close(fd);
            shm_unlink(kBlockName);
            return nullptr;
        }
    } else {
        struct stat st {};
        // A block of another size belongs to another build of the library.
        if (fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(sizeof(SharedNodeState))) {
            if (!quiet)
                Notice(&g_station, "/dev/shm/veltram.node is in use by another build of the library");
            close(fd);
            return nullptr;
        }
    }
    void* view = mmap(nullptr, sizeof(SharedNodeState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        close(fd);
        if (fresh) shm_unlink(kBlockName);
        return nullptr;
    }
    SharedNodeState* block = static_cast<SharedNodeState*>(view);
    if (fresh) *block = MakeInitialSharedNodeState();
    // The write lock becomes a read lock in one step; other loaders wait
    // for the load lock meanwhile, so nobody can take the block in between.
    if (!SetLock(fd, F_RDLCK, false)) {
        munmap(view, sizeof(SharedNodeState));
        close(fd);
        if (fresh) shm_unlink(kBlockName);
        return nullptr;
    }
    g_blockFd = fd;
    return block;
}

// Sets up this process's station; false when it could not be done.
bool Load(int waitMs, bool quiet) {
    if (!TakeLoadLock(waitMs, quiet)) return false;
    g_shared = OpenBlock(quiet);
    if (g_shared) {
        posix::OpenOwnerMark(&g_platform);
        // Under the load lock: one process loads at a time.
        LoadStation(&g_station, g_shared, &g_process, &g_platform, 0, true);
        __atomic_store_n(&g_ready, &g_station, __ATOMIC_RELEASE);
    }
    ReleaseLoadLock();
    return g_shared != nullptr;
}

__attribute__((constructor)) void LibraryLoad() {
    g_loader = getpid();
    // Notices can be given before the station is set up.
    posix::FillPlatform(&g_platform, &ThisLayer(), &g_station);
    g_station.Os = &g_platform;
    g_lastTryMs = NowMs();
    if (!Load(kLoadLockWaitMs, false)) __atomic_store_n(&g_loadFailed, 1, __ATOMIC_RELEASE);
}

// A later call's try, by one thread at a time, at most once a second; it
// says nothing more than the first one did.
Station* LoadAgain() {
    if (getpid() != g_loader || pthread_mutex_trylock(&g_retryLock) != 0) return nullptr;
    if (__atomic_load_n(&g_loadFailed, __ATOMIC_ACQUIRE) && NowMs() - g_lastTryMs >= kRetryEveryMs) {
        g_lastTryMs = NowMs();
        if (Load(kRetryLockWaitMs, true)) __atomic_store_n(&g_loadFailed, 0, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&g_retryLock);
    return __atomic_load_n(&g_ready, __ATOMIC_ACQUIRE);
}

__attribute__((destructor)) void LibraryUnload() {
    // A forked child that exits never loaded the library: the loader's
    // count and locks are not its to give back.
    if (!__atomic_load_n(&g_ready, __ATOMIC_ACQUIRE) || getpid() != g_loader) return;
    // The service thread ends before the state it works on goes away, as
    // Windows ends a process's threads before it unloads the library.
    posix::StopBrdThreadForUnload(&ThisLayer());
    // An unload that cannot have the lock goes on without it, unsaid.
    bool locked = TakeLoadLock(kLoadLockWaitMs, true);
    LibraryShutdown(&g_station);
    __atomic_store_n(&g_ready, static_cast<Station*>(nullptr), __ATOMIC_RELEASE);
    // After the shut-down, which gives the service up: the mark goes now.
    posix::CloseOwnerMark(&ThisLayer());
    // Last one out (no other read lock): the block and region go with it.
    if (locked && SetLock(g_blockFd, F_WRLCK, false)) {
        shm_unlink(kBlockName);
        posix::RegionRemove(QueueRegionName());
    }
    munmap(g_shared, sizeof(SharedNodeState));
    g_shared = nullptr;
    close(g_blockFd);
    g_blockFd = -1;
    ReleaseLoadLock();
}

}  // namespace

Station* ThisStation() {
    Station* st = __atomic_load_n(&g_ready, __ATOMIC_ACQUIRE);
    if (st || !__atomic_load_n(&g_loadFailed, __ATOMIC_ACQUIRE)) return st;
    return LoadAgain();
}

}  // namespace veltram
