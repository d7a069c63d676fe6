#include "station_log.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "host.h"
#include "station_info.h"

namespace {

// How often the state is looked at, and how long a station may be silent
// on both nets before it counts as lost (three keep-alive periods).
const uint64_t kPollMs = 250;
const int32_t kLostAfterMs = veltram::kHeardWithinMs;
// One line about a node used by another computer per this long.
const uint64_t kRepeatedLineMs = 10000;

// True when standard output is the journal's stream (systemd sets
// JOURNAL_STREAM to its "device:inode"): the journal stamps every line
// itself, so a human line then carries no time of its own.
bool OutputIsJournal() {
#if defined(_WIN32)
    return false;
#else
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    struct stat st;
    return stream && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 && fstat(1, &st) == 0 &&
           static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
#endif
}

// One event: the time (unless the journal gives it), then the human text,
// or the JSON object with its time field.
// (`fields` is "" or starts with a comma).
void Event(const StationLog& log, const char* name, const char* fields, const char* format, ...) {
    char when[40];
    WallClockText(when, sizeof when);
    if (log.json) {
        std::printf("{\"time\":\"%s\",\"event\":\"%s\"%s}\n", when, name, fields);
    } else {
        char text[600];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        if (log.toJournal)
            std::printf("%s\n", text);
        else
            std::printf("%s  %s\n", when, text);
    }
}

bool HeardRecently(const VeltramSourceCounters& s) {
    for (int n = 0; n < 2; ++n)
        if (s.HeardAgeMs[n] != VELTRAM_NEVER_HEARD && s.HeardAgeMs[n] <= kLostAfterMs) return true;
    return false;
}

bool IsLocal(const VeltramCounters& c, unsigned node) {
    for (int i = 0; i < 16; ++i)
        if (c.LocalNodes[i] == node) return true;
    return false;
}

// The notices appended since the last look, one event each.
void ReadNotices(StationLog* log) {
    if (!log->noticePath[0]) return;
    char why[512];
    FILE* f = OpenNoticesForReading(log->noticePath, why, sizeof why);
    if (!f) {
        // Replaced since by what cannot be read: said once.
        if (!log->noticeRefused) std::fputs(why, stderr);
        log->noticeRefused = true;
        return;
    }
    if (std::fseek(f, log->noticeOffset, SEEK_SET) == 0) {
        char line[1200];
        while (std::fgets(line, sizeof line, f)) {
            size_t n = std::strlen(line);
            // Half a line is read again once its writer has finished it.
            if (n == 0 || line[n - 1] != '\n') break;
            log->noticeOffset += static_cast<long>(n);
            line[n - 1] = '\0';
            char fields[1400] = ",\"text\":";
            size_t used = std::strlen(fields);
            // The text as a JSON string, escaped as every other field is.
            char escaped[1300];
            size_t e = 0;
            for (const char* c = line; *c && e + 8 < sizeof escaped; ++c) {
                unsigned char u = static_cast<unsigned char>(*c);
                if (u == '"' || u == '\\') {
                    escaped[e++] = '\\';
                    escaped[e++] = *c;
                } else if (u < 0x20) {
                    e += static_cast<size_t>(std::snprintf(escaped + e, sizeof escaped - e, "\\u%04x", u));
                } else {
                    escaped[e++] = *c;
                }
            }
            escaped[e] = '\0';
            std::snprintf(fields + used, sizeof fields - used, "\"%s\"", escaped);
            Event(*log, "notice", fields, "notice: %s", line);
        }
    }
    std::fclose(f);
}

}  // namespace

void StationLogOpen(StationLog* log, bool json) {
    std::memset(log, 0, sizeof *log);
    log->json = json;
    log->toJournal = OutputIsJournal();
    log->link[0] = log->link[1] = VELTRAM_LINK_DOWN;
    const char* named = std::getenv("VELTRAM_NOTICES");
    if (named && named[0]) {
        // Someone else's file: only what comes from now on. Opened as the
        // library opens it, so a FIFO or a directory in its place neither
        // holds the station nor loses a notice unsaid: they go to standard
        // error, where the library then writes them.
        char why[512];
        FILE* f = OpenNoticesForReading(named, why, sizeof why);
        if (!f) {
            std::fputs(why, stderr);
            return;
        }
        std::snprintf(log->noticePath, sizeof log->noticePath, "%s", named);
        if (std::fseek(f, 0, SEEK_END) == 0) log->noticeOffset = std::ftell(f);
        std::fclose(f);
        return;
    }
    // Otherwise a file of our own: a notice then neither waits for a box
    // nor goes to standard error without a time.
    if (MakePrivateFile("veltram-notices", log->noticePath, sizeof log->noticePath) &&
        SetEnvironment("VELTRAM_NOTICES", log->noticePath))
        log->noticeMade = true;
    else
        log->noticePath[0] = '\0';
}

void StationLogPoll(StationLog* log, const VeltramApi& api) {
    uint64_t now = NowMs();
    if (log->primed && now - log->polledMs < kPollMs) return;
    log->polledMs = now;
    ReadNotices(log);

    StationInfo info;
    std::memset(&info, 0, sizeof info);
    info.counters.Size = sizeof info.counters;
    if (api.GetNetCounters(&info.counters) != 1) return;
    const VeltramCounters& c = info.counters;
    char fields[120];

    bool running = c.Running != 0;
    if (log->primed && running != log->running)
        Event(*log, running ? "service_started" : "service_stopped", "",
              running ? "service started again" : "service stopped");
    else if (log->primed && running && c.UpSeconds + 2 < log->upSeconds)
        Event(*log, "service_started", "", "service started again");
    log->running = running;
    log->upSeconds = c.UpSeconds;

    for (uint16_t n = 0; n < 2; ++n) {
        NetStatus s;
        std::memset(&s, 0, sizeof s);
        if (api.GetNetStatus(n, &s) != 1) continue;
        if (s.LinkState == log->link[n]) continue;
        log->link[n] = s.LinkState;
        bool up = s.LinkState == VELTRAM_LINK_UP;
        std::snprintf(fields, sizeof fields, ",\"net\":\"%c\"", 'A' + n);
        Event(*log, up ? "link_up" : "link_down", fields, "net %c link %s", 'A' + n,
              up ? "up" : "down (no other station heard on it)");
    }

    for (unsigned node = 1; node < 128; ++node) {
        if (IsLocal(c, node)) continue;
        const VeltramSourceCounters& s = c.Sources[node];
        bool heard = HeardRecently(s);
        if (heard == log->heard[node]) continue;
        log->heard[node] = heard;
        std::snprintf(fields, sizeof fields, ",\"node\":%u", node);
        if (heard)
            Event(*log, "station_heard", fields, "station %u heard (net %s)", node,
                  s.HeardAgeMs[0] >= 0 && s.HeardAgeMs[0] <= kLostAfterMs
                      ? (s.HeardAgeMs[1] >= 0 && s.HeardAgeMs[1] <= kLostAfterMs ? "A and B" : "A")
                      : "B");
        else
            Event(*log, "station_lost", fields, "station %u lost (not heard for %d s)", node,
                  kLostAfterMs / 1000);
    }

    for (int i = 0; i < 16; ++i) {
        // A slot given to another node starts its count afresh.
        if (c.LocalNodes[i] != log->localNodes[i]) log->foreign[i] = c.ForeignUse[i];
        log->localNodes[i] = c.LocalNodes[i];
        if (c.LocalNodes[i] == 0 || c.ForeignUse[i] == log->foreign[i]) continue;
        bool restarted = c.ForeignUse[i] < log->foreign[i];
        log->foreign[i] = c.ForeignUse[i];
        // At most one line per node in a while, however much comes.
        if (restarted || (log->foreignSaidMs[i] != 0 && now - log->foreignSaidMs[i] < kRepeatedLineMs))
            continue;
        log->foreignSaidMs[i] = now;
        std::snprintf(fields, sizeof fields, ",\"node\":%u", c.LocalNodes[i]);
        Event(*log, "node_repeated", fields,
              "node %u is used by another computer as well (its packets come from an address "
              "not this computer's)",
              c.LocalNodes[i]);
    }
    log->primed = true;
    std::fflush(stdout);
}

void StationLogClose(StationLog* log) {
    ReadNotices(log);
    std::fflush(stdout);
    if (log->noticeMade) std::remove(log->noticePath);
}
