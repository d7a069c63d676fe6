// status: the station, the user count, the net type, both nets' status
// and counters, and the queues.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "metrics.h"
#include "show.h"
#include "station_info.h"

int RunStatus(const Args& args) {
    if (args.positionalCount > 0) return Usage(args, "unexpected argument");
    if (Given(args, "json") && Given(args, "prometheus"))
        return Usage(args, "--json or --prometheus, not both");
    if (!ApplyConfigOption(args, "status")) return kFailed;
    VeltramApi api;
    if (!OpenLibrary(&api)) return kFailed;
    static StatusView v;
    std::memset(&v, 0, sizeof v);
    v.users = api.GetUserNumber();
    v.netType = api.GetNetType(0);
    for (uint16_t n = 0; n < 2; ++n)
        if (api.GetNetStatus(n, &v.nets[n]) != 1) {
            std::fprintf(stderr, "veltram status: GetNetStatus(%u) returned 0\n", n);
            return kFailed;
        }
    for (uint16_t q = 0; q < 4; ++q) {
        v.sizes[q] = api.GetQueueSize(q);
        v.tails[q] = api.GetQueueTail(q);
    }
    StationInfo info;
    v.haveCounters = ReadStationInfo(api, &info, "status");
    if (v.haveCounters) v.counters = info.counters;
    if (Given(args, "prometheus")) {
        static char text[kMetricsRoom];
        MetricsText m = {text, sizeof text, 0, false};
        WriteMetrics(&m, v);
        std::fwrite(text, 1, m.used, stdout);
    } else if (Given(args, "json"))
        PrintStatusJson(stdout, v);
    else
        PrintStatusHuman(stdout, v);
    std::fflush(stdout);
    if (v.haveCounters && !v.counters.Running) {
        SayNoStation("status");
        return kFailed;
    }
    return kDone;
}
