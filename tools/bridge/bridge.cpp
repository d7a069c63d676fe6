#include "bridge.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "client.h"
#include "clock.h"
#include "commands.h"
#include "readers.h"
#include "state_file.h"
#include "state_topics.h"
#include "station_info.h"

namespace {

const unsigned kWindow = 256;          // messages handed to the client, not yet acknowledged
const uint64_t kSaveEveryMs = 20;      // the state file at most this often
const uint64_t kFlushMs = 2000;        // what is buffered gets this long at a stop

// SIGINT and SIGTERM are read from a descriptor, not handled: blocked
// before any thread starts, so every thread (the client library's too)
// leaves them to the main loop.
int BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

bool StopAsked(int fd) {
    signalfd_siginfo info;
    return fd >= 0 && read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}

void SavePositions(Bridge* b) {
    SavedState s;
    std::memset(&s, 0, sizeof s);
    s.station = b->station;
    {
        std::lock_guard<std::mutex> hold(b->run.lock);
        s.stationStartMs = b->run.startMs;
    }
    {
        std::lock_guard<std::mutex> hold(b->buffer.lock);
        std::memcpy(s.next, b->buffer.done, sizeof s.next);
        b->buffer.positionsDirty = false;
    }
    SaveState(b->stateFd, s);
}

bool PositionsDirty(Bridge* b) {
    std::lock_guard<std::mutex> hold(b->buffer.lock);
    return b->buffer.positionsDirty;
}

// The station, the buffers and where each reader begins; false (said) when
// the bridge cannot run.
bool Begin(Bridge* b, Position start[4]) {
    if (!OpenLibrary(&b->api)) return false;
    StationInfo info;
    if (!ReadStationInfo(b->api, &info, "bridge") || !RequireRunning(info, "bridge")) return false;
    for (int i = 0; i < 16 && !b->station; ++i) b->station = info.counters.LocalNodes[i];
    if (!OpenBuffer(&b->buffer, b->settings.buffer) || !OpenOutbox(&b->outbox, b->settings.send ? kOutboxCapacity : 1)) {
        std::fprintf(stderr, "veltram bridge: no memory for a buffer of %u messages\n", b->settings.buffer);
        return false;
    }
    if (b->settings.sparkplug && !OpenSparkplug(b)) return false;
    b->stateFd = OpenStateFile(b->settings.stateFile);
    StartPositions(b, info.counters, LoadState(b->stateFd), start);
    SavePositions(b);
    return true;
}

// True while what waits may go out: a session, and in Sparkplug B its
// birth given and its primary host there.
bool MayHandOut(Bridge* b, Client* c) { return b->settings.sparkplug ? SparkplugReady(b, c) : Usable(*c); }

// One message of the buffer to the client; false when the session is lost.
// The slot stays put until it is acknowledged, which is after this.
bool HandOne(Bridge* b, Client* c, Slot* slot) {
    if (b->settings.sparkplug) return SparkplugPublishEntry(b, c, slot);
    return Publish(b, c, slot->topic, slot->body, slot->bodyLength, false);
}

// Hands out what waits, within the window, while the session is usable.
void HandOut(Bridge* b, Client* c) {
    bool may = MayHandOut(b, c);
    for (;;) {
        Slot* slot = may ? TakeNext(&b->buffer, kWindow) : nullptr;
        if (!slot) break;
        if (!HandOne(b, c, slot)) break;
    }
    WaitForNews(&b->buffer, 20, kWindow, may);
}

// What is buffered gets a last chance while the broker is there.
void Flush(Bridge* b, Client* c) {
    uint64_t until = NowMs() + kFlushMs;
    while (MayHandOut(b, c) && NowMs() < until) {
        {
            std::lock_guard<std::mutex> hold(b->buffer.lock);
            if (b->buffer.head == b->buffer.tail) return;
        }
        Slot* slot = TakeNext(&b->buffer, kWindow);
        if (slot)
            HandOne(b, c, slot);
        else
            SleepMs(2);
    }
}

void Loop(Bridge* b, Client* c, Seen* seen, int stopFd) {
    uint64_t nextState = NowMs() + 1000, lastSave = 0;
    while (!StopAsked(stopFd)) {
        uint64_t now = NowMs();
        KeepConnected(b, c, now);
        if (now >= nextState) {
            // Sparkplug B carries the station's state on the node's metrics.
            if (b->settings.sparkplug)
                SparkplugTick(b, c);
            else
                PublishState(b, seen);
            LogLosses(b, seen);
            TellUntold(&b->outbox);
            nextState = now + 1000;
        }
        HandOut(b, c);
        if (PositionsDirty(b) && NowMs() - lastSave >= kSaveEveryMs) {
            SavePositions(b);
            lastSave = NowMs();
        }
    }
}

}  // namespace

int RunBridgeProgram(Bridge* b) {
    int stopFd = BlockStopSignals();
    Position start[4];
    if (!Begin(b, start)) return kFailed;
    StartClientLibrary();
    std::thread readers[4];
    for (int q = 0; q < 4; ++q) readers[q] = std::thread(ReadQueue, b, q, start[q]);
    std::thread sender;
    if (b->settings.send) sender = std::thread(SendQueued, &b->outbox, std::cref(b->api), std::cref(b->stop));
    const Settings& s = b->settings;
    if (s.sparkplug)
        std::printf("bridge of station %u to %s:%d as Sparkplug B edge node %s/%s (QoS %d)%s%s%s\n", b->station,
                    s.host, s.port, s.group, s.edge, s.qos, s.primaryHost[0] ? ", primary host " : "",
                    s.primaryHost, s.send ? ", sending" : "");
    else
        std::printf("bridge of station %u to %s:%d under %s/%u (QoS %d, %s)%s\n", b->station, s.host, s.port,
                    s.prefix, b->station, s.qos, s.raw ? "raw" : "json", s.send ? ", sending" : "");
    std::fflush(stdout);

    Client c;
    std::memset(&c, 0, sizeof c);
    c.backoffMs = kFirstBackoffMs;
    Seen* seen = new Seen();
    Loop(b, &c, seen, stopFd);
    b->stop = true;
    for (std::thread& t : readers) t.join();
    if (sender.joinable()) sender.join();
    Flush(b, &c);
    Drop(b, &c, true);
    SavePositions(b);
    LogLosses(b, seen);
    if (b->stateFd >= 0) close(b->stateFd);
    if (stopFd >= 0) close(stopFd);
    StopClientLibrary();
    delete seen;
    CloseSparkplug(b);
    CloseOutbox(&b->outbox);
    CloseBuffer(&b->buffer);
    VeltramUnload(&b->api);
    return kDone;
}
