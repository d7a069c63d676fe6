// watch: prints every new entry of a queue as a reader of the ring does.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "counter_check.h"
#include "host.h"
#include "show.h"
#include "station_info.h"

namespace {

// How a watch ends: the per-source report of a numbered stream first.
int Finish(int status, const CounterBook* book, bool json) {
    if (book) PrintCounterReport(stdout, *book, json);
    if (!OutputClosed() && !OutputWritten("watch")) return kFailed;
    return status;
}

}  // namespace

namespace {

constexpr uint64_t kWaitSliceMs = 100;

}  // namespace

int RunWatch(const Args& args) {
    char names[48];
    std::snprintf(names, sizeof names, "%s, %s, %s or %s", QueueName(0), QueueName(1), QueueName(2),
                  QueueName(3));
    char why[80];
    std::snprintf(why, sizeof why, "name one queue: %s", names);
    if (args.positionalCount != 1) return Usage(args, why);
    int queue = QueueByName(args.positional[0]);
    std::snprintf(why, sizeof why, "the queue is %s", names);
    if (queue < 0) return Usage(args, why);
    unsigned long count = static_cast<unsigned long>(Number(args, "count", 0));
    bool timed = Given(args, "timeout");
    uint64_t timeoutMs = Number(args, "timeout", 0);
    bool json = Given(args, "json");
    static CounterBook counters;
    CounterBook* book = nullptr;
    if (Given(args, "counter")) {
        if (queue == VELTRAM_QUEUE_ALARM)
            return Usage(args, "--counter reads rtdb, ptp or msg entries, not alarm records");
        CounterClear(&counters);
        book = &counters;
    }

    VeltramApi api;
    if (!OpenLibrary(&api)) return kFailed;
    // Said, then watched all the same: a station may start meanwhile.
    StationInfo here;
    if (ReadStationInfo(api, &here, "watch") && !here.counters.Running)
        SayNoStation("watch");
    InstallStopHandler();
    InstallRegionFaultHandler("watch");
    uint64_t start = NowMs();

    uint16_t q = static_cast<uint16_t>(queue);
    unsigned size = api.GetQueueSize(q);
    if (size == 0) {
        std::fprintf(stderr, "veltram watch: the %s queue has no memory in this process\n",
                     QueueName(queue));
        return kFailed;
    }
    if (size == 1)
        std::fprintf(stderr,
                     "veltram watch: the %s queue holds one entry, so its tail never moves and "
                     "new entries cannot be told apart (alarms need Node_Type VMB)\n",
                     QueueName(queue));
    unsigned pos = Given(args, "from-start") ? 0 : api.GetQueueTail(q) % size;
    // Says when the reader is in place, so a script knows it may send now.
    std::fprintf(stderr, "veltram watch: %s queue from entry %u of %u\n", QueueName(queue), pos,
                 size);

    static uint8_t data[VELTRAM_RTDB_ENTRY_SIZE];
    unsigned long got = 0;
    uint16_t seen = api.GetQueueTail(q);
    for (;;) {
        unsigned tail = seen % size;
        while (pos != tail && (count == 0 || got < count)) {
            PacketInfo info;
            std::memset(&info, 0, sizeof info);
            std::memset(data, 0, sizeof data);
            if (api.GetQueueData(q, static_cast<uint16_t>(pos), &info, data) != 1) {
                std::fprintf(stderr, "veltram watch: entry %u of the %s queue could not be read\n",
                             pos, QueueName(queue));
            } else if (queue == VELTRAM_QUEUE_ALARM) {
                if (json)
                    PrintAlarmJson(stdout, pos, data);
                else
                    PrintAlarmHuman(stdout, pos, data);
            } else {
                if (json)
                    PrintEntryJson(stdout, queue, pos, info, data);
                else
                    PrintEntryHuman(stdout, queue, pos, info, data);
                uint32_t n;
                unsigned length = info.DataLength < sizeof data ? info.DataLength : sizeof data;
                if (book && CounterOf(data, length, &n)) CounterNote(book, info.SourceNode, n);
            }
            ++got;
            pos = pos + 1 < size ? pos + 1 : 0;
        }
        std::fflush(stdout);
        // Nobody reads any more (watch | head -1): end now, quietly; a
        // watch for C entries that got fewer did not do what was asked.
        if (OutputClosed()) return count && got < count ? kFailed : kDone;
        // Output that cannot be written (a full disk) is no watch.
        if (!OutputWritten("watch")) return kFailed;
        if (count && got >= count) return Finish(kDone, book, json);
        if (StopRequested()) return Finish(count ? kFailed : kDone, book, json);
        if (timed && NowMs() - start >= timeoutMs) {
            std::fprintf(stderr, "veltram watch: timed out after %lu entr%s\n", got,
                         got == 1 ? "y" : "ies");
            return Finish(kFailed, book, json);
        }
        // Woken by the entry that moves the tail; a slice at a time, so a stop
        // or the timeout is seen.
        uint64_t slice = kWaitSliceMs;
        if (timed && timeoutMs - (NowMs() - start) < slice) slice = timeoutMs - (NowMs() - start);
        seen = api.WaitQueueTail(q, seen, static_cast<uint32_t>(slice));
    }
}
