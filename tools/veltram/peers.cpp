// peers: the stations this computer hears, on each net.
#include <cstdint>
#include <cstdio>

#include "commands.h"
#include "station_info.h"

namespace {

// Node 0 is never local: the test keeps a slot holding 0 from matching it.
bool IsLocal(const VeltramCounters& c, unsigned node) {
    for (int i = 0; i < 16; ++i)
        if (node != 0 && c.LocalNodes[i] == node) return true;
    return false;
}

// The never-heard marker is tested on its own, so even a huge window cannot let it through. An age
// equal to the window still counts as heard. A negative age becomes a very large number in the
// cast and so falls outside any ordinary window.
bool HeardWithin(const VeltramSourceCounters& s, int net, uint64_t windowMs) {
    return s.HeardAgeMs[net] != VELTRAM_NEVER_HEARD &&
           static_cast<uint64_t>(s.HeardAgeMs[net]) <= windowMs;
}

// "A", "B", "both" or "none": the nets it was heard on within the window.
const char* HeardOn(const VeltramSourceCounters& s, uint64_t windowMs) {
    // Callers read single letters of these words: RunPeers takes a word of one character for "one
    // net only", and 'n' at the front for "none". Changing a word here means changing those tests
    // too.
    bool a = HeardWithin(s, 0, windowMs), b = HeardWithin(s, 1, windowMs);
    return a && b ? "both" : a ? "A" : b ? "B" : "none";
}

// Tenths are shown below ten seconds, whole seconds cut down above: 9999 ms prints "10.0 s ago",
// 12999 ms prints "12 s ago".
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
    // The version and size must be tested before SourceWatch is touched: counters from an older
    // library do not fill that part. Such a library makes every node uncontested.
    if (c.Version < 5 || c.Size < sizeof c) return false;
    const VeltramSourceWatch& w = c.SourceWatch[node];
    // A negative age is not recent; without the lower bound it would pass the comparison and mark
    // the node contested.
    auto recent = [](int32_t age) { return age >= 0 && age < kRepeatedWithinMs; };
    for (int n = 0; n < 2; ++n)
        if (recent(w.RefusedAgeMs[n]) || recent(w.ReboundAgeMs[n])) return true;
    return false;
}

}  // namespace

namespace {

// What the station knows of one source node, as peers prints it.
struct PeerView {
    unsigned node;
    // These pointers look into the counters that RunPeers holds in its StationInfo, so a view must
    // not outlive that.
    const VeltramSourceCounters* s;
    const VeltramSourceBinding* bind;
    const VeltramSourceWatch* watch;   // null from a library before version 5
    bool local, contested, single;
    const char* on;
};

// Writes one element of the array RunPeers opened. The comma goes in front, so only the first
// printed element goes without.
void PrintPeerJson(const PeerView& p, bool first) {
    std::printf("%s{\"node\":%u,\"local\":%s,\"heard_on\":\"%s\",\"contested\":%s,\"nets\":[",
                first ? "" : ",", p.node, p.local ? "true" : "false", p.on, p.contested ? "true" : "false");
    for (int n = 0; n < 2; ++n) {
        char bound[16], refusedFrom[16], movedFrom[16] = "";
        Dotted(bound, sizeof bound, p.bind->Addr[n]);
        Dotted(refusedFrom, sizeof refusedFrom, p.bind->RefusedAddr[n]);
        // Stays 0 when there is no watch, and moved_from is then printed empty, as it is for a
        // node that was never rebound.
        uint32_t rebound = 0;
        if (p.watch) {
            Dotted(movedFrom, sizeof movedFrom, p.watch->PrevAddr[n]);
            rebound = p.watch->Rebound[n];
        }
        // heard_ms is the raw age, so a net the node was never heard on carries the
        // VELTRAM_NEVER_HEARD value itself.
        std::printf("%s{\"net\":\"%c\",\"heard_ms\":%ld,\"received\":%lu,"
                    "\"bound\":\"%s\",\"refused\":%lu,\"refused_from\":\"%s\","
                    "\"rebound\":%lu,\"moved_from\":\"%s\"}",
                    n ? "," : "", 'A' + n, static_cast<long>(p.s->HeardAgeMs[n]),
                    static_cast<unsigned long>(p.s->Received[n]), bound,
                    static_cast<unsigned long>(p.bind->Refused[n]), refusedFrom,
                    static_cast<unsigned long>(rebound), rebound ? movedFrom : "");
    }
    std::printf("]}");
}

void PrintPeerLine(const PeerView& p) {
    char a[24], b[24];
    Age(a, sizeof a, p.s->HeardAgeMs[0]);
    Age(b, sizeof b, p.s->HeardAgeMs[1]);
    // The first case that fits wins, so the order matters: a contested node heard on net A only is
    // noted as contested, and a local one is noted as local whatever else holds. A node heard on
    // both nets gets no note.
    const char* note = p.local                      ? "this computer (its own echo)"
                       : p.contested                ? "contested: another host uses its number"
                       : p.single && p.on[0] == 'A' ? "heard on net A only"
                       : p.single                   ? "heard on net B only"
                       : p.on[0] == 'n'             ? "silent"
                                                    : "";
    std::printf("%4u  %-15s  %10lu  %-15s  %10lu  %s\n", p.node, a,
                static_cast<unsigned long>(p.s->Received[0]), b, static_cast<unsigned long>(p.s->Received[1]),
                note);
    for (int n = 0; n < 2; ++n) {
        if (p.bind->Refused[n] == 0) continue;
        char from[16];
        Dotted(from, sizeof from, p.bind->RefusedAddr[n]);
        std::printf("      net %c: %lu datagrams for node %u from %s dropped (not its address)\n", 'A' + n,
                    static_cast<unsigned long>(p.bind->Refused[n]), p.node, from);
    }
    // The watch is tested in the loop condition, so a null one skips both nets.
    for (int n = 0; p.watch && n < 2; ++n) {
        if (p.watch->Rebound[n] == 0) continue;
        char was[16], now[16];
        Dotted(was, sizeof was, p.watch->PrevAddr[n]);
        Dotted(now, sizeof now, p.bind->Addr[n]);
        std::printf("      net %c: bound to %s after %s fell silent (%lu time%s)\n", 'A' + n, now, was,
                    static_cast<unsigned long>(p.watch->Rebound[n]), p.watch->Rebound[n] == 1 ? "" : "s");
    }
}

// In JSON this closes the array and the object that RunPeers opened, so it has to come after the
// last peer.
void PrintPeersEnd(const Health& health, bool json, unsigned heard, unsigned oneNet, uint64_t windowMs) {
    if (json) {
        std::printf("],\"heard\":%u,\"one_net\":%u,\"health\":\"%s\"}\n", heard, oneNet, HealthName(health));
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
}

}  // namespace

int RunPeers(const Args& args) {
    if (args.positionalCount > 0) return Usage(args, "unexpected argument");
    uint64_t windowMs = Number(args, "within", static_cast<uint64_t>(veltram::kHeardWithinMs));
    bool json = Given(args, "json");
    VeltramApi api;
    StationInfo info;
    if (!OpenStation(&api, &info, "peers")) {
        // Only a station whose state is known to be down gets a JSON answer; the command fails
        // either way.
        if (json && info.known) std::printf("{\"running\":false,\"peers\":[]}\n");
        return kFailed;
    }
    const VeltramCounters& c = info.counters;
    unsigned heard = 0, oneNet = 0;
    bool first = true;
    if (json)
        std::printf("{\"running\":true,\"within_ms\":%llu,\"peers\":[", static_cast<unsigned long long>(windowMs));
    else
        std::printf("%-4s  %-15s  %10s  %-15s  %10s  %s\n", "node", "net A heard", "received", "net B heard",
                    "received", "");
    for (unsigned node = 0; node < 128; ++node) {
        PeerView p{node, &c.Sources[node], &c.Bindings[node],
                   c.Version >= 5 && c.Size >= sizeof c ? &c.SourceWatch[node] : nullptr,
                   IsLocal(c, node), Contested(c, node), false, HeardOn(c.Sources[node], windowMs)};
        // Datagrams for the node from another address than its own were
        // dropped: it is named, also when it was never heard itself.
        bool forged = p.bind->Refused[0] != 0 || p.bind->Refused[1] != 0;
        // A node with nothing received is still listed if datagrams for it were refused: Received
        // 0 and 0 with Refused 3 and 0 gives a line.
        if (p.s->Received[0] == 0 && p.s->Received[1] == 0 && !forged) continue;
        p.single = p.on[1] == '\0';   // "A" or "B"
        // The local nodes' own echo and nodes silent within the window are printed but not
        // counted, so there can be more lines than the number of stations heard.
        if (!p.local && p.on[0] != 'n') {
            ++heard;
            if (p.single) ++oneNet;
        }
        if (json)
            PrintPeerJson(p, first);
        else
            PrintPeerLine(p);
        // Reached only for printed nodes, since skipped ones continue above; otherwise the JSON
        // could start with a comma.
        first = false;
    }
    Health health;
    JudgeHealth(api, info, &health);
    PrintPeersEnd(health, json, heard, oneNet, windowMs);
    // Output that could not be written outranks the health, which is otherwise the exit status.
    if (!OutputWritten("peers")) return kFailed;
    return health.status;
}
