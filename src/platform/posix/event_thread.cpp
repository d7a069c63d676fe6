// The service thread: what the hidden event window and its message loop
// are on Windows. It waits on the watched sockets, a one-second timer and a
// stop signal (epoll, timerfd, eventfd) and delivers, on this one thread,
// the nets whose sockets are readable (the core reads what they hold), a
// failed or shut socket as its net's event, and each timer expiry as the
// supervision tick. The "window" is a token that names the
// running thread; sockets are registered with it as WSAEventSelect does.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "netservice/supervision.h"
#include "shared/answer_window.h"
#include "platform/posix/posix_platform.h"

namespace veltram {
namespace posix {

namespace {

// Keys of the two descriptors that are not sockets; a socket's key has a
// nonzero generation in its upper half.
constexpr uint64_t kStopKey = 0xFFFFFFFFu;
constexpr uint64_t kTimerKey = 0xFFFFFFFEu;
constexpr int kEventsPerWait = 16;
// How much the thread asks to be favoured, as THREAD_PRIORITY_HIGHEST
// raises a Windows thread above its process (a nice value, not a
// real-time class that a flood of datagrams could let starve the host).
constexpr int kRaisedNice = 5;
// How long a start waits for the new thread to report that it runs.
constexpr int kStartWaitSeconds = 10;

void CloseIfOpen(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

void RaisePriority() {
    pid_t self = gettid();
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(self));
    if (errno != 0) return;
    int wanted = nice - kRaisedNice < -20 ? -20 : nice - kRaisedNice;
    // Refused without the right to it: the thread runs as it is.
    setpriority(PRIO_PROCESS, static_cast<id_t>(self), wanted);
}

// One socket event as Winsock reports it: FD_READ, or FD_CLOSE for a
// socket shut down, with a pending error in the upper half.
int32_t SocketEvent(int fd, uint32_t events) {
    int32_t error = 0;
    if (events & EPOLLERR) {
        int pending = 0;
        socklen_t size = sizeof pending;
        // Reading the error clears it, so it is reported once.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) == 0) error = pending & 0xFFFF;
    }
    if (events & EPOLLIN) return kFdRead;
    if (events & EPOLLHUP) return kFdClose | error << 16;
    return kFdRead | error << 16;
}

void* BrdThreadMain(void* arg) {
    Layer* layer = static_cast<Layer*>(arg);
    RaisePriority();
    pthread_mutex_lock(&layer->LoopLock);
    layer->Loop.Started = 1;
    Station* st = layer->St;
    int epoll = layer->Loop.Epoll;
    int timer = layer->Loop.Timer;
    int stopSignal = layer->Loop.Stop;
    pthread_cond_broadcast(&layer->LoopCond);
    pthread_mutex_unlock(&layer->LoopLock);

    bool stop = false;
    // -1 sleeps until an event; 0 polls (an answer to a local send is
    // due), so the stop and the timer are seen as soon as when sleeping.
    int wait = -1;
    while (!stop) {
        epoll_event events[kEventsPerWait];
        int n = epoll_wait(epoll, events, kEventsPerWait, wait);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        bool tick = false;
        for (int i = 0; i < n; i++) {
            if (events[i].data.u64 == kStopKey) stop = true;
            if (events[i].data.u64 == kTimerKey) {
                uint64_t expiries;
                // Missed expiries make one tick, as WM_TIMER never queues twice.
                if (read(timer, &expiries, sizeof expiries) == sizeof expiries) tick = true;
            }
        }
        if (stop) break;
        // The readable nets go to the core together, which reads what they
        // hold in turn; a net with more left than one turn takes is still
        // readable at the next wait, after the tick.
        uint32_t readable = 0;
        LockDelivery(layer);
        for (int i = 0; i < n; i++) {
            uint64_t key = events[i].data.u64;
            if (key == kStopKey || key == kTimerKey) continue;
            SocketHandle socket;
            int32_t net;
            // A socket closed since the wait returned is not delivered.
            if (!WatchedNet(layer, key, &socket, &net)) continue;
            int32_t event = SocketEvent(socket, events[i].events);
            if (event == kFdRead && net >= 0 && net < 32)
                readable |= 1u << net;
            else
                OnNetEvent(st, net, event);
        }
        if (readable != 0) OnNetsReadable(st, readable);
        UnlockDelivery(layer);
        if (tick) {
            LockDelivery(layer);
            OnSupervisionTick(st);
            UnlockDelivery(layer);
        }
        // A pause first: polling through a stream would keep the wait
        // set's lock as busy as the copies' wakes would.
        uint32_t pause = ServicePauseMicroseconds(st);
        wait = pause == 0 && ServicePollMicroseconds(st) != 0 ? 0 : -1;
        if (pause != 0) {
            // Off the sockets, so that their datagrams wake no one; the
            // stop and the timer still end the pause at once.
            pollfd watch[2] = {{stopSignal, POLLIN, 0}, {timer, POLLIN, 0}};
            timespec span{0, static_cast<long>(pause) * 1000};
            ppoll(watch, 2, &span, nullptr);
            wait = 0;
        }
    }

    pthread_mutex_lock(&layer->LoopLock);
    CloseIfOpen(&layer->Loop.Epoll);
    CloseIfOpen(&layer->Loop.Timer);
    CloseIfOpen(&layer->Loop.Stop);
    layer->Loop.Running = 0;
    layer->Loop.Window = 0;
    pthread_mutex_unlock(&layer->LoopLock);
    return nullptr;
}

// Gives up the descriptors of a start that did not get its thread going.
// With the loop lock held.
void AbandonStart(Layer* layer) {
    CloseIfOpen(&layer->Loop.Epoll);
    CloseIfOpen(&layer->Loop.Timer);
    CloseIfOpen(&layer->Loop.Stop);
    layer->Loop.Running = 0;
    layer->Loop.Window = 0;
}

bool AddKey(int epoll, int fd, uint64_t key) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = key;
    return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) == 0;
}

// Asks the thread to end; true when the caller must join it. With the
// loop lock held.
bool SignalStop(Layer* layer, pthread_t* thread) {
    uint64_t one = 1;
    (void)!write(layer->Loop.Stop, &one, sizeof one);
    // No second stop for the same thread.
    layer->Loop.Window = 0;
    *thread = layer->Loop.Thread;
    if (pthread_equal(layer->Loop.Thread, pthread_self())) {
        // Asked from the thread itself: its loop ends when this event's
        // delivery returns, and nobody waits for it.
        pthread_detach(layer->Loop.Thread);
        return false;
    }
    return true;
}

}  // namespace

void LockDelivery(Layer* layer) { pthread_mutex_lock(&layer->Delivery); }
void UnlockDelivery(Layer* layer) { pthread_mutex_unlock(&layer->Delivery); }

int32_t StartBrdThread(Platform* os, uint32_t* window) {
    Layer* layer = LayerOf(os);
    *window = 0;
    pthread_mutex_lock(&layer->LoopLock);
    if (layer->Loop.Running) {
        // One service thread per process.
        pthread_mutex_unlock(&layer->LoopLock);
        return kThreadNoThread;
    }
    layer->Loop.Stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (layer->Loop.Stop < 0) {
        AbandonStart(layer);
        pthread_mutex_unlock(&layer->LoopLock);
        return kThreadNoEvent;
    }
    layer->Loop.Epoll = epoll_create1(EPOLL_CLOEXEC);
    layer->Loop.Timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    itimerspec every{{kTickMilliseconds / 1000, 0}, {kTickMilliseconds / 1000, 0}};
    if (layer->Loop.Epoll < 0 || layer->Loop.Timer < 0 || timerfd_settime(layer->Loop.Timer, 0, &every, nullptr) != 0 ||
        !AddKey(layer->Loop.Epoll, layer->Loop.Stop, kStopKey) || !AddKey(layer->Loop.Epoll, layer->Loop.Timer, kTimerKey)) {
        // The wait set and the timer are this thread's window.
        AbandonStart(layer);
        pthread_mutex_unlock(&layer->LoopLock);
        return kThreadNoWindow;
    }
    layer->LastWindow = layer->LastWindow + 1 == 0 ? 1 : layer->LastWindow + 1;
    layer->Loop.Window = layer->LastWindow;
    layer->Loop.Started = 0;
    layer->Loop.Running = 1;
    // The thread takes no signals: the application's handlers (and a
    // sigwait of its own) stay with the application's threads. Faults are
    // the thread's own and cannot wait: blocked, they would end the process
    // past any handler the program has for them (the tool's, for a region
    // cut short).
    sigset_t all, previous;
    sigfillset(&all);
    sigdelset(&all, SIGBUS);
    sigdelset(&all, SIGSEGV);
    sigdelset(&all, SIGFPE);
    sigdelset(&all, SIGILL);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    int created = pthread_create(&layer->Loop.Thread, nullptr, BrdThreadMain, layer);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (created != 0) {
        AbandonStart(layer);
        pthread_mutex_unlock(&layer->LoopLock);
        return kThreadNoThread;
    }
    // Its name shows in ps and top (and /proc/PID/task/TID/comm), so an
    // operator tells the service thread from the application's own.
    pthread_setname_np(layer->Loop.Thread, "BrdThread");

    // Never waits without end: a thread that does not report in time is
    // told to stop and left to end by itself.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kStartWaitSeconds;
    while (!layer->Loop.Started)
        if (pthread_cond_timedwait(&layer->LoopCond, &layer->LoopLock, &deadline) == ETIMEDOUT) break;
    if (!layer->Loop.Started) {
        pthread_t thread;
        if (SignalStop(layer, &thread)) pthread_detach(thread);
        pthread_mutex_unlock(&layer->LoopLock);
        return kThreadNoThread;
    }
    *window = layer->Loop.Window;
    pthread_mutex_unlock(&layer->LoopLock);
    return kThreadStarted;
}

namespace {

void StopThread(Layer* layer, uint32_t window) {
    pthread_mutex_lock(&layer->LoopLock);
    if (!layer->Loop.Running || window == 0 || window != layer->Loop.Window) {
        pthread_mutex_unlock(&layer->LoopLock);
        return;
    }
    pthread_t thread;
    bool join = SignalStop(layer, &thread);
    pthread_mutex_unlock(&layer->LoopLock);
    if (join) pthread_join(thread, nullptr);
}

}  // namespace

void StopBrdThread(Platform* os, uint32_t window) { StopThread(LayerOf(os), window); }

void StopBrdThreadForUnload(Layer* layer) {
    pthread_mutex_lock(&layer->LoopLock);
    uint32_t window = layer->Loop.Running ? layer->Loop.Window : 0;
    pthread_mutex_unlock(&layer->LoopLock);
    if (window != 0) StopThread(layer, window);
}

int32_t WatchAdd(Layer* layer, uint32_t window, int fd, uint64_t key) {
    pthread_mutex_lock(&layer->LoopLock);
    bool ok = layer->Loop.Running && window != 0 && window == layer->Loop.Window &&
              AddKey(layer->Loop.Epoll, fd, key);
    pthread_mutex_unlock(&layer->LoopLock);
    return ok ? 0 : -1;
}

void WatchRemove(Layer* layer, int fd) {
    pthread_mutex_lock(&layer->LoopLock);
    if (layer->Loop.Epoll >= 0) epoll_ctl(layer->Loop.Epoll, EPOLL_CTL_DEL, fd, nullptr);
    pthread_mutex_unlock(&layer->LoopLock);
}

}  // namespace posix
}  // namespace veltram
