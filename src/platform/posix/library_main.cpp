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
// two different files.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "library/library.h"
#include "library/this_station.h"
#include "platform/posix/posix_platform.h"
#include "queues/region.h"

namespace veltram {

namespace {

constexpr const char* kBlockName = "/veltram.node";
constexpr const char* kLoadLockName = "/veltram.lock";
// A load or unload takes milliseconds; one that holds the lock this long
// belongs to a process that is stopped, and this process does without.
constexpr int kLoadLockWaitMs = 10000;

SharedNodeState* g_shared = nullptr;
ProcessState g_process;
Platform g_platform;
Station g_station;
Station* g_ready = nullptr;   // what ThisStation returns
int g_blockFd = -1;
int g_loadLockFd = -1;
pid_t g_loader = 0;   // the process that ran the constructor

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

// The load lock, waited for a bounded time.
bool TakeLoadLock() {
    g_loadLockFd = shm_open(kLoadLockName, O_RDWR | O_CREAT, 0666);
    if (g_loadLockFd < 0) return false;
    for (int waited = 0; waited < kLoadLockWaitMs; waited++) {
        if (SetLock(g_loadLockFd, F_WRLCK, false)) return true;
        if (errno != EAGAIN && errno != EACCES) break;
        timespec ms{0, 1000000L};
        nanosleep(&ms, nullptr);
    }
    close(g_loadLockFd);
    g_loadLockFd = -1;
    return false;
}

void ReleaseLoadLock() {
    if (g_loadLockFd < 0) return;
    close(g_loadLockFd);   // closing drops the lock
    g_loadLockFd = -1;
}

// Opens the block and takes this process's read lock on it, making it
// fresh when no live process holds it. The mapped block, or null.
SharedNodeState* OpenBlock() {
    int fd = shm_open(kBlockName, O_RDWR | O_CREAT, 0666);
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
            fd = shm_open(kBlockName, O_RDWR | O_CREAT | O_EXCL, 0666);
            if (fd < 0 || !SetLock(fd, F_WRLCK, false)) {
                if (fd >= 0) close(fd);
                return nullptr;
            }
        }
        posix::RegionRemove(QueueRegionName());
        if (ftruncate(fd, sizeof(SharedNodeState)) != 0) {
            close(fd);
            shm_unlink(kBlockName);
            return nullptr;
        }
    } else {
        struct stat st {};
        // A block of another size belongs to another build of the library.
        if (fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(sizeof(SharedNodeState))) {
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

__attribute__((constructor)) void LibraryLoad() {
    g_loader = getpid();
    if (!TakeLoadLock()) return;
    g_shared = OpenBlock();
    if (g_shared) {
        posix::FillPlatform(&g_platform, &g_station);
        LoadStation(&g_station, g_shared, &g_process, &g_platform, 0);
        g_ready = &g_station;
    }
    ReleaseLoadLock();
}

__attribute__((destructor)) void LibraryUnload() {
    // A forked child that exits never loaded the library: the loader's
    // count and locks are not its to give back.
    if (!g_ready || getpid() != g_loader) return;
    // The service thread ends before the state it works on goes away, as
    // Windows ends a process's threads before it unloads the library.
    posix::StopBrdThreadForUnload();
    bool locked = TakeLoadLock();
    LibraryShutdown(&g_station);
    g_ready = nullptr;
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

Station* ThisStation() { return g_ready; }

}  // namespace veltram
