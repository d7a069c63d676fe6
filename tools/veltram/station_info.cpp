/*
 * Reads the service's counters record into a StationInfo and lets a command decide from it whether
 * it can go on, which local node it sends from, and how healthy the station is. The opening
 * functions chain the steps with short circuits: library, record, running service, then the source
 * node and a link warning, so a later step can rely on what an earlier one filled in. JudgeHealth
 * works from the same record and gathers reason lines in a fixed-size Health through NextReason.
 * Fields that an older library may not fill are read only after a test of the record's Size or
 * Version.
 */
#include "station_info.h"

#include "command_line.h"
#include "commands.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

// On failure the record stays zeroed apart from Size, and known stays false, so the caller may
// still pass info to JudgeHealth, which then reports kFailed.
bool ReadStationInfo(const VeltramApi& api, StationInfo* info, const char* command) {
    std::memset(info, 0, sizeof *info);
    // Size has to be set after the memset and before the call. JudgeHealth and JudgeGuards test it
    // again afterwards to decide which later fields they may read.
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

// Works on *source in both directions: 0 is replaced by the first occupied slot, any other value
// must match a slot. With slots 0, 5, 9, a source of 0 becomes 5, 9 is accepted on the third pass,
// and 7 fails with "5, 9" in the message.
bool PickLocalSource(const StationInfo& info, const char* command, uint16_t* source) {
    const VeltramCounters& c = info.counters;
    char nodes[16 * 6 + 1] = "";
    size_t used = 0;
    for (int i = 0; i < 16; ++i) {
        if (c.LocalNodes[i] == 0) continue;
        // After this line the comparison below matches at once, so the list of nodes grows only
        // when the caller named a source that has not been found yet.
        if (*source == 0) *source = c.LocalNodes[i];
        if (c.LocalNodes[i] == *source) return true;
        used += static_cast<size_t>(std::snprintf(nodes + used, sizeof nodes - used, "%s%u",
                                                  used ? ", " : "", c.LocalNodes[i]));
    }
    // Still 0 here means that all sixteen slots were empty, since the first occupied one would
    // have been taken and the function left.
    if (*source == 0)
        std::fprintf(stderr, "veltram %s: this computer hosts no node to answer to\n", command);
    else
        std::fprintf(stderr,
                     "veltram %s: --source %u is not a node of this computer, so its station "
                     "would not file the answers; give one of its nodes (%s)\n",
                     command, *source, nodes);
    return false;
}

bool OpenStation(VeltramApi* api, StationInfo* info, const char* command) {
    // Cleared here as well as in ReadStationInfo, because a failing OpenLibrary skips that call
    // and the caller may still look at info->known.
    std::memset(info, 0, sizeof *info);
    return OpenLibrary(api) && ReadStationInfo(*api, info, command) && RequireRunning(*info, command);
}

bool OpenLocalSender(VeltramApi* api, StationInfo* info, const char* command, const char* what,
                     uint16_t* source) {
    // PickLocalSource must come second, as it reads the slots that OpenStation fills. Links that
    // are down only bring a warning: the function still returns true and the command goes on.
    if (!OpenStation(api, info, command) || !PickLocalSource(*info, command, source)) return false;
    WarnIfLinksDown(*api, *info, command, what);
    return true;
}

void WarnIfLinksDown(const VeltramApi& api, const StationInfo& info, const char* command,
                     const char* what) {
    // A station set up as a single computer gets no warning, whatever its links say.
    if (info.counters.SingleComputer) return;
    bool anyUp = false;
    for (uint16_t n = 0; n < 2; ++n) {
        NetStatus s;
        std::memset(&s, 0, sizeof s);
        // A net counts only when the status call succeeds, its link is up and the record calls the
        // net usable. One such net is enough to keep quiet, whereas JudgeHealth gives a reason for
        // each net that falls short.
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

namespace {

// The next reason's line, or null when the list is full.
char* NextReason(Health* h) {
    // The line is counted as soon as it is handed out, so a caller that gets one must fill it.
    // Once twelve are taken further reasons are dropped, which makes the order of the checks in
    // JudgeHealth their order of precedence.
    return h->count == kMaxHealthReasons ? nullptr : h->reasons[h->count++];
}

const char* StateText(int32_t state) { return veltram::NetStateWord(state); }

// A negative age never counts as recent. With the limit at 20000, an age of 19999 is recent and
// 20000 is not.
bool Recent(int32_t ageMs) { return ageMs >= 0 && ageMs < kRepeatedWithinMs; }

void Dotted(char* out, size_t size, const uint8_t a[4]) {
    std::snprintf(out, size, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
}

bool Zero(const uint8_t a[4]) { return !(a[0] | a[1] | a[2] | a[3]); }

// What the guards saw lately, each a reason: another host at a node's
// address or number, replays, forged commands, a flood of requests.
void JudgeGuards(const VeltramCounters& c, Health* h) {
    // Asks for the whole record, unlike the tests in JudgeHealth that reach only to the end of one
    // field. With a shorter or older record no guard reason is given at all.
    if (c.Version < 5 || c.Size < sizeof c) return;
    const size_t room = sizeof h->reasons[0];
    for (unsigned node = 0; node < 128; ++node) {
        const VeltramSourceWatch& w = c.SourceWatch[node];
        const VeltramSourceBinding& b = c.Bindings[node];
        for (int n = 0; n < 2; ++n) {
            char x[16], y[16];
            // Here x is the address the node is bound to and y the one refused. A binding of all
            // zeros is printed as "-" instead of 0.0.0.0.
            if (Recent(w.RefusedAgeMs[n])) {
                Dotted(x, sizeof x, b.Addr[n]);
                Dotted(y, sizeof y, b.RefusedAddr[n]);
                if (char* r = NextReason(h))
                    std::snprintf(r, room,
                                  "node %u on net %c is heard from two addresses, %s and %s (one "
                                  "is not node %u; %lu dropped from %s)",
                                  node, 'A' + n, Zero(b.Addr[n]) ? "-" : x, y, node,
                                  static_cast<unsigned long>(b.Refused[n]), y);
            }
            // The roles change: x is now the previous address and y the one bound at present. The
            // age is cut to whole seconds, so 4500 ms reads as 4 s.
            if (Recent(w.ReboundAgeMs[n])) {
                Dotted(x, sizeof x, w.PrevAddr[n]);
                Dotted(y, sizeof y, b.Addr[n]);
                if (char* r = NextReason(h))
                    std::snprintf(r, room,
                                  "node %u on net %c is bound to a new address, %s, after %s fell "
                                  "silent (%ld s ago)",
                                  node, 'A' + n, Zero(b.Addr[n]) ? "-" : y, x,
                                  static_cast<long>(w.ReboundAgeMs[n] / 1000));
            }
        }
    }
    for (int n = 0; n < 2; ++n) {
        const VeltramGuardWatch& g = c.Watch[n];
        char* r = nullptr;
        // NextReason stands after the age test so that a line is taken only for a reason that
        // applies; the other way round, empty lines would be counted and the station would read as
        // degraded.
        if (Recent(g.StaleAgeMs) && (r = NextReason(h)))
            std::snprintf(r, room, "net %c: %lu datagrams numbered far behind their source dropped (replayed, or a net far behind the other)",
                          'A' + n, static_cast<unsigned long>(g.Stale));
        if (Recent(g.UnconfirmedAgeMs) && (r = NextReason(h)))
            std::snprintf(r, room,
                          "net %c: %lu time or net type sets under a number their source never "
                          "confirmed, not obeyed",
                          'A' + n, static_cast<unsigned long>(g.Unconfirmed));
        if (Recent(g.OwnNodeNoticeAgeMs) && (r = NextReason(h)))
            std::snprintf(r, room, "net %c: another computer says a node of this one is repeated",
                          'A' + n);
        // The age comes from the Watch entry but the number printed from the Guards entry of the
        // same net.
        if (Recent(g.UnansweredAgeMs) && (r = NextReason(h)))
            std::snprintf(r, room,
                          "net %c: %lu time requests or pings over the answer budget left "
                          "unanswered (a flood)",
                          'A' + n, static_cast<unsigned long>(c.Guards[n].Unanswered));
    }
}

}  // namespace

void JudgeHealth(const VeltramApi& api, const StationInfo& info, Health* h) {
    std::memset(h, 0, sizeof *h);
    const VeltramCounters& c = info.counters;
    // Without a readable record or a running service nothing else in the record is judged: the
    // status is kFailed and the list of reasons stays empty.
    if (!info.known || !c.Running) {
        h->status = kFailed;
        return;
    }
    const size_t room = sizeof h->reasons[0];
    for (uint16_t n = 0; n < 2; ++n) {
        NetStatus s;
        std::memset(&s, 0, sizeof s);
        char* r = nullptr;
        // Each net yields at most one reason. A net that is not usable is reported by its state,
        // and its link is then not asked about.
        if (c.NetState[n] != VELTRAM_NET_USABLE) {
            if ((r = NextReason(h))) std::snprintf(r, room, "net %c %s", 'A' + n, StateText(c.NetState[n]));
        } else if (api.GetNetStatus(n, &s) != 1 || s.LinkState != VELTRAM_LINK_UP) {
            if ((r = NextReason(h)))
                std::snprintf(r, room, "net %c link down (no other station heard on it)", 'A' + n);
        }
    }
    for (int i = 0; i < 16; ++i) {
        int32_t age = c.ForeignAgeMs[i];
        // Passes over empty slots, nodes with no foreign use counted, and uses with a negative age
        // or one of 20 seconds or more, so an old clash stops degrading the station by itself.
        if (c.LocalNodes[i] == 0 || c.ForeignUse[i] == 0 || age < 0 || age >= kRepeatedWithinMs)
            continue;
        if (char* r = NextReason(h))
            std::snprintf(r, room, "node %u is used by another computer as well", c.LocalNodes[i]);
    }
    // Words of the shared block that steer the station, which another
    // process of the group changed and the service put back (a library
    // before version 5 fills no such field).
    if (c.Size >= offsetof(VeltramCounters, RestoredWords) + sizeof c.RestoredWords && c.Restored) {
        // Names are joined in the order of this table, not of the bit values. If the owner and
        // base port bits are set, the text is "the owner, the base port".
        static const struct {
            unsigned bit;
            const char* name;
        } kWords[] = {{VELTRAM_RESTORED_OWNER, "the owner"},
                      {VELTRAM_RESTORED_BROADCAST_A, "net A's broadcast address"},
                      {VELTRAM_RESTORED_BROADCAST_B, "net B's broadcast address"},
                      {VELTRAM_RESTORED_ADDRESS_A, "net A's address"},
                      {VELTRAM_RESTORED_ADDRESS_B, "net B's address"},
                      {VELTRAM_RESTORED_BASE_PORT, "the base port"}};
        // All six names with their separators take 112 characters, so they fit with the
        // terminator. A new or longer name needs this size checked again.
        char names[120] = "";
        size_t used = 0;
        for (const auto& w : kWords)
            if ((c.RestoredWords & w.bit) && used < sizeof names)
                used += static_cast<size_t>(std::snprintf(names + used, sizeof names - used, "%s%s",
                                                          used ? ", " : "", w.name));
        if (char* r = NextReason(h))
            std::snprintf(r, room, "shared words changed by another process, put back %u time%s: %s",
                          c.Restored, c.Restored == 1 ? "" : "s", names);
    }
    JudgeGuards(c, h);
    // The authenticated plant refusing datagrams now: a host without the
    // key, a replay, or a peer whose Node_Auth differs.
    if (c.Size >= offsetof(VeltramCounters, AuthDropAgeMs) + sizeof c.AuthDropAgeMs)
        for (int n = 0; n < 2; ++n) {
            const VeltramAuthCounters& a = c.Auth[n];
            // The age decides whether the reason is given; the counters only fill in its text. A
            // drop 9999 ms ago is reported, one 10000 ms ago is not.
            int32_t age = c.AuthDropAgeMs[n];
            if (age < 0 || age >= kAuthDropWithinMs) continue;
            if (char* r = NextReason(h))
                std::snprintf(r, room,
                              "net %c refuses unauthenticated: bad MAC %lu, replayed %lu, old run "
                              "%lu, not control %lu, unknown key %lu, plain %lu",
                              'A' + n, static_cast<unsigned long>(a.BadMac),
                              static_cast<unsigned long>(a.Replayed), static_cast<unsigned long>(a.OldRun),
                              static_cast<unsigned long>(a.NotControl),
                              static_cast<unsigned long>(a.UnknownKey), static_cast<unsigned long>(a.Plain));
        }
    // A key file refused (at the start, or read again without a restart):
    // the service runs on older keys, or none, until a file is taken.
    if (c.Size >= offsetof(VeltramCounters, AuthKeyRefusedNow) + sizeof c.AuthKeyRefusedNow &&
        c.AuthMode != VELTRAM_AUTH_OFF && c.AuthKeyRefusedNow)
        if (char* r = NextReason(h))
            std::snprintf(r, room,
                          "a key file was refused (%lu time%s since the start): the keys in use "
                          "are older ones or none; the log says why",
                          static_cast<unsigned long>(c.AuthKeyRefusals),
                          c.AuthKeyRefusals == 1 ? "" : "s");
    // Any reason at all means degraded. The count stays at twelve when the list overflows, so
    // dropped reasons cannot turn the result into kDone.
    h->status = h->count ? kDegraded : kDone;
}

const char* HealthName(const Health& h) {
    // Every status other than kDone and kDegraded, kFailed among them, reads as "none".
    return h.status == kDone ? "healthy" : h.status == kDegraded ? "degraded" : "none";
}
