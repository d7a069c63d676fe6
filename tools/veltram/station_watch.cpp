/*
 * Turns the library's counters and net states into messages for the service manager, and stays
 * silent if none listens. StationWatchReady must run first: it clears the shared StationWatch and
 * sets the notify flag, tick baseline and last status that later calls compare against. Each poll
 * then reads a fresh counter record, reports a moved tick count, and sends the status text if it
 * differs from the stored one.
 */
#include "station_watch.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "host.h"
#include "show.h"

namespace {

const uint64_t kPollMs = 250;

#if defined(__GNUC__)
__attribute__((format(printf, 4, 5)))
#endif
void Append(char* out, size_t size, size_t* used, const char* format, ...) {
    // vsnprintf returns the length it wanted, so used can pass size: 25 characters at 190 of 200
    // make it 215, with the text cut at 199. This test then drops later pieces and keeps size -
    // used from wrapping.
    if (*used >= size) return;
    va_list values;
    va_start(values, format);
    int n = std::vsnprintf(out + *used, size - *used, format, values);
    va_end(values);
    if (n > 0) *used += static_cast<size_t>(n);
}

// "nodes 12 13; net A up, net B down" (or "... net B not started (failed)").
void StatusText(const VeltramApi& api, const VeltramCounters& c, char* out, size_t size) {
    size_t used = 0;
    out[0] = '\0';
    Append(out, size, &used, "node%s", c.LocalNodes[1] ? "s" : "");
    for (int i = 0; i < 16; ++i)
        if (c.LocalNodes[i]) Append(out, size, &used, " %u", c.LocalNodes[i]);
    for (int n = 0; n < 2; ++n) {
        Append(out, size, &used, "%s net %c ", n == 0 ? ";" : ",", 'A' + n);
        NetStatus status;
        std::memset(&status, 0, sizeof status);
        if (c.NetState[n] != VELTRAM_NET_USABLE)
            Append(out, size, &used, "not started (its socket is %s)", NetStateName(c.NetState[n]));
        else if (api.GetNetStatus(static_cast<uint16_t>(n), &status) && status.LinkState == 0)
            Append(out, size, &used, "up");
        else
            Append(out, size, &used, "down");
    }
}

bool ReadCounters(const VeltramApi& api, VeltramCounters* c) {
    std::memset(c, 0, sizeof *c);
    c->Size = sizeof *c;
    return api.GetNetCounters(c) != 0;
}

void SendStatus(StationWatch* w, const VeltramApi& api, const VeltramCounters& c, const char* first) {
    char status[sizeof w->status];
    StatusText(api, c, status, sizeof status);
    // A non-null first forces the message out, even if the text is unchanged.
    if (!first && std::strcmp(status, w->status) == 0) return;
    std::memcpy(w->status, status, sizeof status);
    // The prefixes "READY=1\n" and "STATUS=" take 15 characters, so the extra 32 bytes hold both.
    char message[sizeof status + 32];
    std::snprintf(message, sizeof message, "%sSTATUS=%s", first ? first : "", status);
    NotifyServiceManager(message);
}

}  // namespace

void StationWatchReady(StationWatch* w, const VeltramApi& api) {
    std::memset(w, 0, sizeof *w);
    w->notify = ServiceManagerListens();
    if (!w->notify) return;
    w->watchdogUs = ServiceWatchdogUs();
    VeltramCounters c;
    if (!ReadCounters(api, &c)) return;
    w->ticks = c.Ticks;
    w->polledMs = NowMs();
    SendStatus(w, api, c, "READY=1\n");
}

void StationWatchPoll(StationWatch* w, const VeltramApi& api) {
    if (!w->notify) return;
    uint64_t now = NowMs();
    if (now - w->polledMs < kPollMs) return;
    // Set before the read, so a failed read also waits the full interval before the next try.
    w->polledMs = now;
    VeltramCounters c;
    if (!ReadCounters(api, &c)) return;
    // Only a tick of the service thread earns the watchdog's keep-alive;
    // a library too old to count ticks (a shorter record) cannot prove it.
    if (w->watchdogUs && c.Size >= offsetof(VeltramCounters, Ticks) + sizeof c.Ticks &&
        c.Ticks != w->ticks) {
        w->ticks = c.Ticks;
        NotifyServiceManager("WATCHDOG=1");
    }
    SendStatus(w, api, c, nullptr);
}

void StationWatchStopping(StationWatch* w) {
    if (w->notify) NotifyServiceManager("STOPPING=1");
}
