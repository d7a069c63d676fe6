#include "station_info.h"

#include <cstdio>
#include <cstring>

bool ReadStationInfo(const VeltramApi& api, StationInfo* info, const char* command) {
    std::memset(info, 0, sizeof *info);
    info->counters.Size = sizeof info->counters;
    if (api.GetNetCounters(&info->counters) != 1) {
        std::fprintf(stderr, "veltram %s: GetNetCounters returned 0\n", command);
        return false;
    }
    info->known = true;
    return true;
}

void SayNoStation(const char* command) {
    std::fprintf(stderr,
                 "veltram %s: no station runs on this computer (no process has started the "
                 "service): start one with 'veltram station --node N'\n",
                 command);
}

bool RequireRunning(const StationInfo& info, const char* command) {
    if (info.known && info.counters.Running) return true;
    SayNoStation(command);
    return false;
}

bool PickLocalSource(const StationInfo& info, const char* command, uint16_t* source) {
    const VeltramCounters& c = info.counters;
    char nodes[16 * 6 + 1] = "";
    size_t used = 0;
    for (int i = 0; i < 16; ++i) {
        if (c.LocalNodes[i] == 0) continue;
        if (*source == 0) *source = c.LocalNodes[i];
        if (c.LocalNodes[i] == *source) return true;
        used += static_cast<size_t>(std::snprintf(nodes + used, sizeof nodes - used, "%s%u",
                                                  used ? ", " : "", c.LocalNodes[i]));
    }
    if (*source == 0)
        std::fprintf(stderr, "veltram %s: this computer hosts no node to answer to\n", command);
    else
        std::fprintf(stderr,
                     "veltram %s: --source %u is not a node of this computer, so its station "
                     "would not file the answers; give one of its nodes (%s)\n",
                     command, *source, nodes);
    return false;
}

void WarnIfLinksDown(const VeltramApi& api, const StationInfo& info, const char* command,
                     const char* what) {
    if (info.counters.SingleComputer) return;
    bool anyUp = false;
    for (uint16_t n = 0; n < 2; ++n) {
        NetStatus s;
        std::memset(&s, 0, sizeof s);
        if (api.GetNetStatus(n, &s) == 1 && s.LinkState == VELTRAM_LINK_UP &&
            info.counters.NetState[n] == VELTRAM_NET_USABLE)
            anyUp = true;
    }
    if (!anyUp)
        std::fprintf(stderr,
                     "veltram %s: both links are down (nothing heard from other stations in the "
                     "last seconds), and %s goes out only on a net whose link is up; traffic "
                     "from any station brings a link up (send a few type 5 messages)\n",
                     command, what);
}
