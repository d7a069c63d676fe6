// peers: the stations this computer hears, on each net.
#include <cstdint>
#include <cstdio>

#include "commands.h"
#include "station_info.h"

namespace {

bool IsLocal(const VeltramCounters& c, unsigned node) {
    for (int i = 0; i < 16; ++i)
        if (node != 0 && c.LocalNodes[i] == node) return true;
    return false;
}

bool HeardWithin(const VeltramSourceCounters& s, int net, uint64_t windowMs) {
    return s.HeardAgeMs[net] != VELTRAM_NEVER_HEARD &&
           static_cast<uint64_t>(s.HeardAgeMs[net]) <= windowMs;
}

// "A", "B", "both" or "none": the nets it was heard on within the window.
const char* HeardOn(const VeltramSourceCounters& s, uint64_t windowMs) {
    bool a = HeardWithin(s, 0, windowMs), b = HeardWithin(s, 1, windowMs);
    return a && b ? "both" : a ? "A" : b ? "B" : "none";
}

void Age(char* out, size_t size, int32_t ms) {
    if (ms == VELTRAM_NEVER_HEARD)
        std::snprintf(out, size, "never");
    else if (ms < 10000)
        std::snprintf(out, size, "%.1f s ago", ms / 1000.0);
    else
        std::snprintf(out, size, "%ld s ago", static_cast<long>(ms / 1000));
}

void Dotted(char* out, size_t size, const uint8_t a[4]) {
    std::snprintf(out, size, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
}

// Another host was heard at the node's number lately: datagrams for it
// dropped as from another address, or a binding to a new address.
bool Contested(const VeltramCounters& c, unsigned node) {
    if (c.Version < 5 || c.Size < sizeof c) return false;
    const VeltramSourceWatch& w = c.SourceWatch[node];
    auto recent = [](int32_t age) { return age >= 0 && age < kRepeatedWithinMs; };
    for (int n = 0; n < 2; ++n)
        if (recent(w.RefusedAgeMs[n]) || recent(w.ReboundAgeMs[n])) return true;
    return false;
}

}  // namespace

int RunPeers(const Args& args) {
    if (args.positionalCount > 0) return Usage(args, "unexpected argument");
    uint64_t windowMs = Number(args, "within", static_cast<uint64_t>(veltram::kHeardWithinMs));
    bool json = Given(args, "json");
    VeltramApi api;
    if (!OpenLibrary(&api)) return kFailed;
    StationInfo info;
    if (!ReadStationInfo(api, &info, "peers")) return kFailed;
    if (!RequireRunning(info, "peers")) {
        if (json) std::printf("{\"running\":false,\"peers\":[]}\n");
        return kFailed;
    }
    const VeltramCounters& c = info.counters;
    unsigned heard = 0, oneNet = 0;
    bool first = true;
    if (json) {
        std::printf("{\"running\":true,\"within_ms\":%llu,\"peers\":[",
                    static_cast<unsigned long long>(windowMs));
    } else {
        std::printf("%-4s  %-15s  %10s  %-15s  %10s  %s\n", "node", "net A heard", "received",
                    "net B heard", "received", "");
    }
    for (unsigned node = 0; node < 128; ++node) {
        const VeltramSourceCounters& s = c.Sources[node];
        // Datagrams for the node from another address than its own were
        // dropped: it is named, also when it was never heard itself.
        const VeltramSourceBinding& bind = c.Bindings[node];
        bool forged = bind.Refused[0] != 0 || bind.Refused[1] != 0;
        if (s.Received[0] == 0 && s.Received[1] == 0 && !forged) continue;
        bool local = IsLocal(c, node);
        bool contested = Contested(c, node);
        const char* on = HeardOn(s, windowMs);
        bool single = on[1] == '\0';   // "A" or "B"
        if (!local && on[0] != 'n') {
            ++heard;
            if (single) ++oneNet;
        }
        if (json) {
            std::printf("%s{\"node\":%u,\"local\":%s,\"heard_on\":\"%s\",\"contested\":%s,"
                        "\"nets\":[",
                        first ? "" : ",", node, local ? "true" : "false", on,
                        contested ? "true" : "false");
            first = false;
            for (int n = 0; n < 2; ++n) {
                char bound[16], refusedFrom[16];
                Dotted(bound, sizeof bound, bind.Addr[n]);
                Dotted(refusedFrom, sizeof refusedFrom, bind.RefusedAddr[n]);
                char movedFrom[16] = "";
                uint32_t rebound = 0;
                if (c.Version >= 5 && c.Size >= sizeof c) {
                    Dotted(movedFrom, sizeof movedFrom, c.SourceWatch[node].PrevAddr[n]);
                    rebound = c.SourceWatch[node].Rebound[n];
                }
                std::printf("%s{\"net\":\"%c\",\"heard_ms\":%ld,\"received\":%lu,"
                            "\"bound\":\"%s\",\"refused\":%lu,\"refused_from\":\"%s\","
                            "\"rebound\":%lu,\"moved_from\":\"%s\"}",
                            n ? "," : "", 'A' + n, static_cast<long>(s.HeardAgeMs[n]),
                            static_cast<unsigned long>(s.Received[n]), bound,
                            static_cast<unsigned long>(bind.Refused[n]), refusedFrom,
                            static_cast<unsigned long>(rebound), rebound ? movedFrom : "");
            }
            std::printf("]}");
            continue;
        }
        char a[24], b[24];
        Age(a, sizeof a, s.HeardAgeMs[0]);
        Age(b, sizeof b, s.HeardAgeMs[1]);
        const char* note = local                       ? "this computer (its own echo)"
                           : contested                 ? "contested: another host uses its number"
                           : single && on[0] == 'A'    ? "heard on net A only"
                           : single                    ? "heard on net B only"
                           : on[0] == 'n'              ? "silent"
                                                       : "";
        std::printf("%4u  %-15s  %10lu  %-15s  %10lu  %s\n", node, a,
                    static_cast<unsigned long>(s.Received[0]), b,
                    static_cast<unsigned long>(s.Received[1]), note);
        for (int n = 0; n < 2; ++n) {
            if (bind.Refused[n] == 0) continue;
            char from[16];
            Dotted(from, sizeof from, bind.RefusedAddr[n]);
            std::printf("      net %c: %lu datagrams for node %u from %s dropped (not its address)\n",
                        'A' + n, static_cast<unsigned long>(bind.Refused[n]), node, from);
        }
        if (c.Version >= 5 && c.Size >= sizeof c)
            for (int n = 0; n < 2; ++n) {
                const VeltramSourceWatch& w = c.SourceWatch[node];
                if (w.Rebound[n] == 0) continue;
                char was[16], now[16];
                Dotted(was, sizeof was, w.PrevAddr[n]);
                Dotted(now, sizeof now, bind.Addr[n]);
                std::printf("      net %c: bound to %s after %s fell silent (%lu time%s)\n", 'A' + n,
                            now, was, static_cast<unsigned long>(w.Rebound[n]),
                            w.Rebound[n] == 1 ? "" : "s");
            }
    }
    Health health;
    JudgeHealth(api, info, &health);
    if (json) {
        std::printf("],\"heard\":%u,\"one_net\":%u,\"health\":\"%s\"}\n", heard, oneNet,
                    HealthName(health));
    } else if (heard == 0) {
        std::printf("\nno station heard (within %.1f s)\n", windowMs / 1000.0);
    } else {
        std::printf("\n%u station%s heard, %u of them on one net only (within %.1f s)\n", heard,
                    heard == 1 ? "" : "s", oneNet, windowMs / 1000.0);
    }
    if (!json && health.status == kDegraded) {
        std::printf("degraded:");
        for (int i = 0; i < health.count; ++i) std::printf("%s %s", i ? ";" : "", health.reasons[i]);
        std::printf("\n");
    }
    if (!OutputWritten("peers")) return kFailed;
    return health.status;
}
