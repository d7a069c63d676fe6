// ping: the protocol's own ping service. A PingRequest for node N is
// answered by the station hosting N with a PingReply addressed back to
// our node, which our station files in its PTP queue.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "protocol/guard.h"
#include "host.h"
#include "ring_reader.h"
#include "station_info.h"

namespace {

const uint16_t kPingRequest = 34952;
const uint16_t kPingReply = 34953;

// The address at `offset` of an answer of `length` bytes; "-" when the
// answer is too short to hold it or holds none.
void ReplyAddress(char* out, size_t size, const uint8_t* payload, unsigned length, unsigned offset) {
    const uint8_t* a = payload + offset;
    if (length < offset + 4 || (a[0] | a[1] | a[2] | a[3]) == 0)
        std::snprintf(out, size, "-");
    else
        std::snprintf(out, size, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
}

}  // namespace

void Samples::Sort() { std::sort(values, values + count); }

uint32_t Samples::At(double p) const {
    if (count == 0) return 0;
    double rank = p / 100.0 * (count - 1);
    unsigned i = static_cast<unsigned>(rank + 0.5);
    return values[i < count ? i : count - 1];
}

namespace {

// One run of ping: what was asked, and what came back.
struct PingRun {
    const VeltramApi* api;
    RingReader* ptp;
    uint16_t station, source, session;
    unsigned long count, interval;
    uint64_t waitMs;
    bool json;
    unsigned long sent, answered, duplicates;
    Samples rtt;
    uint8_t answeredSeq[65536 / 8];
    char from[2][20];
};

// Stations answer each requester's pings from a budget: closer requests
// than it allows for long may go unanswered there.
unsigned long PingBudget() { return veltram::kAnswersPerSource[veltram::kAnswerPing]; }

void WarnOverBudget(const PingRun& run) {
    if (run.interval < 1000 / PingBudget() &&
        run.count > veltram::kAnswerBurstPerSource[veltram::kAnswerPing])
        std::fprintf(stderr,
                     "veltram ping: %lu requests %lu ms apart exceed the %lu a second that a "
                     "station answers one requester: some may go unanswered\n",
                     run.count, run.interval, PingBudget());
}

uint32_t RefusedHere(const StationInfo& info) {
    uint32_t refused = 0;
    for (int n = 0; n < 2; ++n) refused += info.counters.Guards[n].Unanswered;
    return refused;
}

// Takes one reply of this run's session (each request's first only); true
// when it answers request `k`, the one now waited for.
bool TakeReply(PingRun* run, const PacketInfo& r, const uint8_t* data, unsigned long k, uint64_t t0) {
    if (r.PacketType != kPingReply || r.Param2 != run->session || r.DestNode != run->source ||
        r.SourceNode != run->station || r.Param1 >= run->count)
        return false;
    unsigned seq = r.Param1;
    if (run->answeredSeq[seq / 8] >> (seq % 8) & 1) {
        ++run->duplicates;
        return false;
    }
    run->answeredSeq[seq / 8] = static_cast<uint8_t>(run->answeredSeq[seq / 8] | (1u << (seq % 8)));
    uint64_t us = NowUs() - t0;
    ++run->answered;
    ReplyAddress(run->from[0], sizeof run->from[0], data, r.DataLength, 4);
    ReplyAddress(run->from[1], sizeof run->from[1], data, r.DataLength, 20);
    if (run->json)
        std::printf("{\"event\":\"reply\",\"station\":%u,\"seq\":%u,\"rtt_us\":%llu,"
                    "\"ip_a\":\"%s\",\"ip_b\":\"%s\"}\n",
                    run->station, seq, static_cast<unsigned long long>(us), run->from[0], run->from[1]);
    else
        std::printf("reply from node %u (net A %s, net B %s): seq %u  %.3f ms\n", run->station,
                    run->from[0], run->from[1], seq, us / 1000.0);
    std::fflush(stdout);
    if (seq != k) return false;
    run->rtt.Add(us);
    return true;
}

// Sends request `k` and reads replies until its answer and the interval,
// or its wait, are over.
void PingOnce(PingRun* run, unsigned long k) {
    static uint8_t data[VELTRAM_RTDB_ENTRY_SIZE];
    uint8_t group[2] = {static_cast<uint8_t>(run->station), static_cast<uint8_t>(run->station >> 8)};
    PacketInfo info{VELTRAM_BROADCAST, run->source, 2, kPingRequest, static_cast<uint16_t>(k), run->session};
    uint64_t t0 = NowUs();
    if (run->api->SendDataPacket(&info, group) != 1) {
        std::fprintf(stderr, "veltram ping: SendDataPacket refused request %lu: %s\n", k,
                     ReadLastReason(*run->api).text);
        return;
    }
    ++run->sent;
    bool got = false;
    uint64_t wait = k + 1 < run->count ? std::max<uint64_t>(run->waitMs, run->interval) : run->waitMs;
    uint64_t deadline = NowMs() + wait;
    while (NowMs() < deadline && !StopRequested()) {
        PacketInfo r;
        bool any = false;
        while (run->ptp->Next(&r, data)) {
            any = true;
            if (TakeReply(run, r, data, k, t0)) got = true;
        }
        // The next request waits for the interval, an answer ends the wait early.
        if (got && (k + 1 == run->count || NowUs() >= t0 + run->interval * 1000ull)) break;
        if (!any) run->ptp->Wait(5);
    }
    if (!got && !run->json) std::printf("no reply to seq %lu\n", k);
}

void PrintPingSummary(PingRun* run, unsigned long refusedHere) {
    Samples& rtt = run->rtt;
    rtt.Sort();
    unsigned long lost = run->sent > run->answered ? run->sent - run->answered : 0;
    if (run->json) {
        std::printf("{\"event\":\"ping\",\"station\":%u,\"source\":%u,\"sent\":%lu,\"answered\":%lu,"
                    "\"lost\":%lu,\"duplicates\":%lu,\"min_us\":%u,\"p50_us\":%u,\"p99_us\":%u,"
                    "\"max_us\":%u,\"budget_per_second\":%lu,\"refused_here\":%lu}\n",
                    run->station, run->source, run->sent, run->answered, lost, run->duplicates, rtt.At(0),
                    rtt.At(50), rtt.At(99), rtt.At(100), PingBudget(), refusedHere);
    } else {
        std::printf("%lu sent, %lu answered, %lu lost", run->sent, run->answered, lost);
        if (run->duplicates) std::printf(", %lu answers filed twice", run->duplicates);
        if (rtt.count)
            std::printf("; round trip min %.3f  p50 %.3f  p99 %.3f  max %.3f ms", rtt.At(0) / 1000.0,
                        rtt.At(50) / 1000.0, rtt.At(99) / 1000.0, rtt.At(100) / 1000.0);
        std::printf("\n");
        if (refusedHere)
            std::printf("this computer's station left %lu requests unanswered over its answer "
                        "budget (its status counts them as unanswered)\n",
                        refusedHere);
        else if (lost)
            std::printf("a station answers %lu pings a second per requester; what it refuses "
                        "over that budget its 'veltram status' counts as unanswered\n",
                        PingBudget());
    }
    std::fflush(stdout);
}

}  // namespace

int RunPing(const Args& args) {
    if (args.positionalCount > 0) return Usage(args, "unexpected argument");
    static PingRun run;
    static uint32_t store[Samples::kRoom];
    std::memset(&run, 0, sizeof run);
    run.rtt = Samples{store, 0};
    run.station = static_cast<uint16_t>(Number(args, "station", 0));
    run.source = static_cast<uint16_t>(Number(args, "source", 0));
    run.count = static_cast<unsigned long>(Number(args, "count", 5));
    run.interval = static_cast<unsigned long>(Number(args, "interval", 200));
    run.waitMs = Number(args, "timeout", 1000);
    run.json = Given(args, "json");
    std::snprintf(run.from[0], sizeof run.from[0], "-");
    std::snprintf(run.from[1], sizeof run.from[1], "-");

    VeltramApi api;
    StationInfo here;
    if (!OpenLocalSender(&api, &here, "ping", "a ping request", &run.source)) return kFailed;
    WarnOverBudget(run);
    uint32_t refusedBefore = RefusedHere(here);
    InstallStopHandler();
    RingReader ptp;
    if (!ptp.Open(&api, VELTRAM_QUEUE_PTP)) {
        std::fprintf(stderr, "veltram ping: the PTP queue has no memory in this process\n");
        return kFailed;
    }
    run.api = &api;
    run.ptp = &ptp;
    run.session = static_cast<uint16_t>(NowUs() ^ (NowUs() >> 16));
    if (!run.json)
        std::printf("ping node %u from node %u: %lu request%s, %lu ms apart\n", run.station, run.source,
                    run.count, run.count == 1 ? "" : "s", run.interval);
    for (unsigned long k = 0; k < run.count && !StopRequested(); ++k) PingOnce(&run, k);
    // What this computer's own station refused (a ping of a node here);
    // another station counts its refusals in its own status.
    StationInfo after;
    unsigned long refusedHere = ReadStationInfo(api, &after, "ping") ? RefusedHere(after) - refusedBefore : 0;
    PrintPingSummary(&run, refusedHere);
    if (run.answered == 0)
        std::fprintf(stderr,
                     "veltram ping: no answer from node %u: is a station of node %u running, with "
                     "a link up to it?\n",
                     run.station, run.station);
    return run.answered ? kDone : kFailed;
}
