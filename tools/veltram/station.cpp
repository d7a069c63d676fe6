// station: runs this computer's service in the foreground.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "check.h"
#include "commands.h"
#include "host.h"
#include "show.h"
#include "station_info.h"
#include "station_log.h"
#include "station_watch.h"

namespace {

// Nodes the library would take but that could never work as a station.
bool UsableNode(uint16_t node) {
    if (node == 0) {
        std::fprintf(stderr,
                     "veltram station: --node 0: 0 marks a free slot of the node table, so node 0 "
                     "can never be registered; a station is node 1 to 127\n");
        return false;
    }
    if (node >= 128) {
        std::fprintf(stderr,
                     "veltram station: --node %u: packets carry sources 0 to 127 only, so a "
                     "station of node %u could never send, and receivers drop whatever claims to "
                     "come from it; a station is node 1 to 127\n",
                     node, node);
        return false;
    }
    return true;
}

// Why the first CreateBrdThread returned 0: the library's reason, and as
// far as the settings tell, what to change; a JSON error event in place of
// the ready event.
void ExplainFailedStart(uint16_t node, uint16_t mode, bool json, bool ranBefore,
                        const LastReason& why) {
    const SettingsReview& review = ReviewSettings();
    int problems = ranBefore ? 0 : SettingsProblemCount(review);
    char reason[4400];
    if (ranBefore)
        std::snprintf(reason, sizeof reason,
                      "a station already runs on this computer, so this call only registers the "
                      "node, and the library says: %s; 'veltram status' shows its nodes",
                      why.text);
    else if (why.code == VELTRAM_E_AUTH_KEY)
        std::snprintf(reason, sizeof reason,
                      "the configuration %s asks for an authentication key that was refused (%s)",
                      ConfigPathForMessages(), why.text);
    else if (problems)
        std::snprintf(reason, sizeof reason, "the configuration %s keeps both nets from starting",
                      ConfigPathForMessages());
    else
        std::snprintf(reason, sizeof reason,
                      "the library refused the start (%s), and the configuration %s looks sound: "
                      "see the notice it showed",
                      why.text, ConfigPathForMessages());
    if (json) {
        char text[4600];
        std::snprintf(text, sizeof text, "CreateBrdThread(%u, %u) returned 0: %s", node, mode,
                      reason);
        std::printf("{\"event\":\"error\",\"result\":0,\"reason\":");
        PrintJsonText(stdout, text, std::strlen(text));
        std::printf(",\"problems\":");
        PrintSettingsProblemsJson(stdout, review);
        // The library's own reason (GetLastReason): its code and text.
        std::printf(",\"code\":%d,\"library_reason\":", static_cast<int>(why.code));
        PrintJsonText(stdout, why.text, std::strlen(why.text));
        std::printf("}\n");
        std::fflush(stdout);
    }
    std::fprintf(stderr, "veltram station: CreateBrdThread(%u, %u) returned 0, not started: %s\n",
                 node, mode, reason);
    if (problems) {
        PrintSettingsProblems(stderr, review, "  ");
        std::fprintf(stderr, "(veltram check shows every setting)\n");
    }
}

// A start with one net only is a start: say which net did not come up, and why.
// And a setting the library took other than written is worth a word too.
void WarnFailedNets(const VeltramApi& api) {
    StationInfo after;
    if (ReadStationInfo(api, &after, "station"))
        for (int n = 0; n < 2; ++n)
            if (after.counters.NetState[n] != VELTRAM_NET_USABLE)
                std::fprintf(stderr,
                             "veltram station: net %c did not start (its socket is %s); only net "
                             "%c carries this station\n",
                             'A' + n, NetStateName(after.counters.NetState[n]), 'B' - n);
    const SettingsReview& review = ReviewSettings();
    if (SettingsProblemCount(review) == 0) return;
    std::fprintf(stderr, "veltram station: started, but the settings in %s have %d problem%s:\n",
                 ConfigPathForMessages(), SettingsProblemCount(review),
                 SettingsProblemCount(review) == 1 ? "" : "s");
    PrintSettingsProblems(stderr, review, "  ");
}

}  // namespace

namespace {

// The nodes this run registered, so that its stop deletes every one.
struct Registered {
    uint16_t nodes[kMaxGiven];
    int count;
};

void NodeList(const VeltramCounters& c, char* out, size_t size) {
    size_t used = 0;
    out[0] = '\0';
    for (int i = 0; i < 16 && used < size; ++i)
        if (c.LocalNodes[i])
            used += static_cast<size_t>(
                std::snprintf(out + used, size - used, "%s%u", used ? ", " : "", c.LocalNodes[i]));
}

}  // namespace

int RunStation(const Args& args) {
    if (args.positionalCount > 0) return Usage(args, "unexpected argument");
    uint64_t given[kMaxGiven];
    int nodeCount = Numbers(args, "node", given, kMaxGiven);
    uint16_t nodes[kMaxGiven];
    for (int i = 0; i < nodeCount; ++i) nodes[i] = static_cast<uint16_t>(given[i]);
    // A node no station can be is a wrong command line: the unit's restart
    // rule stops on it instead of starting the station again and again.
    for (int i = 0; i < nodeCount; ++i)
        if (!UsableNode(nodes[i])) return kBadUsage;
    uint16_t mode = static_cast<uint16_t>(Number(args, "mode", 0));
    uint64_t forMs = Number(args, "for", 0);
    bool json = Given(args, "json");
    if (!ApplyConfigOption(args, "station")) return kFailed;

    static StationLog log;
    StationLogOpen(&log, json);
    VeltramApi api;
    if (!OpenLibrary(&api)) {
        StationLogClose(&log);
        return kFailed;
    }
    InstallStopHandler();
    InstallRegionFaultHandler("station");
    uint64_t start = NowMs();

    StationInfo before;
    bool ranBefore = ReadStationInfo(api, &before, "station") &&
                     before.counters.Running;
    uint16_t result = api.CreateBrdThread(nodes[0], mode);
    if (result == 0) {
        ExplainFailedStart(nodes[0], mode, json, ranBefore, ReadLastReason(api));
        StationLogClose(&log);
        return kFailed;
    }
    if (ranBefore && mode == 1) {
        // The library registers nothing for mode 1 beside a running
        // service: it only switches the computer into RTDB receive mode.
        char running[100];
        NodeList(before.counters, running, sizeof running);
        std::fprintf(stderr,
                     "veltram station: a station already runs on this computer (nodes %s): "
                     "CreateBrdThread(%u, 1) registered no node, and switched the computer into "
                     "RTDB receive mode; run the station with --mode 1 in its own place instead\n",
                     running, nodes[0]);
        StationLogClose(&log);
        return kFailed;
    }
    static Registered registered;
    registered.count = 0;
    registered.nodes[registered.count++] = nodes[0];
    if (!ranBefore) WarnFailedNets(api);
    for (int i = 1; i < nodeCount; ++i) {
        if (api.CreateBrdThread(nodes[i], 0) == 1)
            registered.nodes[registered.count++] = nodes[i];
        else
            std::fprintf(stderr, "veltram station: node %u was not registered: %s\n", nodes[i],
                         ReadLastReason(api).text);
    }
    if (ranBefore) {
        char running[100];
        NodeList(before.counters, running, sizeof running);
        std::fprintf(stderr,
                     "veltram station: a station already runs on this computer (nodes %s): this "
                     "one only registers its nodes with it, and removes them when it stops\n",
                     running);
    }
    if (json)
        std::printf("{\"event\":\"ready\",\"result\":%u}\n", result);
    else
        std::printf("ready\n");
    std::fflush(stdout);
    StationWatch watch;
    StationWatchReady(&watch, api);

    while (!StopRequested() && (forMs == 0 || NowMs() - start < forMs)) {
        StationWatchPoll(&watch, api);
        StationLogPoll(&log, api);
        SleepMs(20);
    }
    StationWatchStopping(&watch);

    // The first call stops the service (in the process that started it);
    // every node this run registered is deleted, so none stays behind to
    // answer pings and block a later registration.
    uint16_t stopped = api.DeleteBrdThread(registered.nodes[0]);
    for (int i = 1; i < registered.count; ++i) api.DeleteBrdThread(registered.nodes[i]);
    StationLogClose(&log);
    if (json)
        std::printf("{\"event\":\"stopped\",\"result\":%u}\n", stopped);
    else
        std::printf("stopped\n");
    std::fflush(stdout);
    StopHandled();
    return kDone;
}
