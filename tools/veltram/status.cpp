// status: the station, the user count, the net type, both nets' status
// and counters, and the queues; its exit status tells a script how the
// station is doing.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "check.h"
#include "commands.h"
#include "host.h"
#include "metrics.h"
#include "show.h"
#include "station_info.h"

namespace {

// A net's address as four bytes; false for a text that is none.
bool AddressBytes(const NetStatus& s, uint8_t out[4]) {
    unsigned b[4];
    // The array is zeroed and larger than the field should be, so sscanf finds a terminator even
    // if the field has none. IpAddress must stay at 20 bytes or fewer for this to hold.
    char text[21] = {};
    std::memcpy(text, s.IpAddress, sizeof s.IpAddress);
    char tail = 0;
    if (std::sscanf(text, "%u.%u.%u.%u%c", &b[0], &b[1], &b[2], &b[3], &tail) != 4) return false;
    for (int i = 0; i < 4; ++i) {
        if (b[i] > 255) return false;
        out[i] = static_cast<uint8_t>(b[i]);
    }
    return true;
}

}  // namespace

int RunStatus(const Args& args) {
    if (args.positionalCount > 0) return Usage(args, "unexpected argument");
    if (Given(args, "json") && Given(args, "prometheus"))
        return Usage(args, "--json or --prometheus, not both");
    if (!ApplyConfigOption(args, "status")) return kFailed;
    InstallRegionFaultHandler("status");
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
    // A record that cannot be read does not end the command. The report is still printed without
    // counters, and JudgeHealth finds known false and sets kFailed.
    v.haveCounters = ReadStationInfo(api, &info, "status");
    if (v.haveCounters) v.counters = info.counters;
    JudgeHealth(api, info, &v.health);
    for (int n = 0; n < 2; ++n) {
        uint8_t address[4];
        // FindInterface runs only after a successful parse, because address is not filled in
        // otherwise.
        v.haveInterface[n] = AddressBytes(v.nets[n], address) && FindInterface(address, &v.interfaces[n]);
    }
    if (Given(args, "prometheus")) {
        static char text[kMetricsRoom];
        MetricsText m = {text, sizeof text, 0, false};
        WriteMetrics(&m, v);
        std::fwrite(text, 1, m.used, stdout);
    } else if (Given(args, "json"))
        PrintStatusJson(stdout, v);
    else
        PrintStatusHuman(stdout, v);
    if (!OutputWritten("status")) return kFailed;
    // Comes after the report so that standard output is complete even when no station runs.
    // JudgeHealth has already set kFailed in this case; the branch adds the message.
    if (v.haveCounters && !v.counters.Running) {
        SayNoStation("status");
        return kFailed;
    }
    return v.health.status;
}
