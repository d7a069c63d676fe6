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
    // The length is tested first, so the four bytes are read only when the answer holds them:
    // offset 20 needs 24 bytes. Otherwise what an earlier packet left in the buffer could be
    // shown.
    if (length < offset + 4 || (a[0] | a[1] | a[2] | a[3]) == 0)
        std::snprintf(out, size, "-");
    else
        std::snprintf(out, size, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
}

}  // namespace

// Sorts in place, lowest first. At depends on it and must not be used before.
void Samples::Sort() { std::sort(values, values + count); }

// Takes the nearest sample without interpolating. With 5 samples, 50 gives rank 2, the third
// value; 90 gives 3.6, rounded to index 4, the highest. With no samples the answer is 0, which the
// JSON then shows as the time.
uint32_t Samples::At(double p) const {
    if (count == 0) return 0;
    double rank = p / 100.0 * (count - 1);
    unsigned i = static_cast<unsigned>(rank + 0.5);
    return values[i < count ? i : count - 1];
}

int RunPing(const Args& args) {
    if (args.positionalCount > 0) return Usage(args, "unexpected argument");
    uint16_t station = static_cast<uint16_t>(Number(args, "station", 0));
    uint16_t source = static_cast<uint16_t>(Number(args, "source", 0));
    unsigned long count = static_cast<unsigned long>(Number(args, "count", 5));
    unsigned long interval = static_cast<unsigned long>(Number(args, "interval", 200));
    uint64_t waitMs = Number(args, "timeout", 1000);
    bool json = Given(args, "json");

    VeltramApi api;
    if (!OpenLibrary(&api)) return kFailed;
    StationInfo here;
    if (!ReadStationInfo(api, &here, "ping")) return kFailed;
    if (!RequireRunning(here, "ping")) return kFailed;
    if (!PickLocalSource(here, "ping", &source)) return kFailed;
    WarnIfLinksDown(api, here, "ping", "a ping request");
    // Stations answer each requester's pings from a budget: closer requests
    // than it allows for long may go unanswered there.
    const unsigned long budget = veltram::kAnswersPerSource[veltram::kAnswerPing];
    // Only a warning, the requests are sent all the same. With a budget of 10 a second, for
    // example, an interval below 100 ms would warn, provided the count is above the burst.
    if (interval < 1000 / budget && count > veltram::kAnswerBurstPerSource[veltram::kAnswerPing])
        std::fprintf(stderr,
                     "veltram ping: %lu requests %lu ms apart exceed the %lu a second that a "
                     "station answers one requester: some may go unanswered\n",
                     count, interval, budget);
    // The counter runs on in the station, so its value before the first request is kept and taken
    // off at the end.
    uint32_t refusedBefore = 0;
    for (int n = 0; n < 2; ++n) refusedBefore += here.counters.Guards[n].Unanswered;
    InstallStopHandler();

    RingReader ptp;
    if (!ptp.Open(&api, VELTRAM_QUEUE_PTP)) {
        std::fprintf(stderr, "veltram ping: the PTP queue has no memory in this process\n");
        return kFailed;
    }
    static uint32_t store[Samples::kRoom];
    Samples rtt{store, 0};
    uint16_t session = static_cast<uint16_t>(NowUs() ^ (NowUs() >> 16));
    unsigned long answered = 0, duplicates = 0, sent = 0;
    // One bit for each value a 16-bit sequence number can take, so no reply can index past it.
    static uint8_t answeredSeq[65536 / 8];
    std::memset(answeredSeq, 0, sizeof answeredSeq);
    static uint8_t data[VELTRAM_RTDB_ENTRY_SIZE];
    char from[2][20] = {"-", "-"};

    if (!json)
        std::printf("ping node %u from node %u: %lu request%s, %lu ms apart\n", station, source,
                    count, count == 1 ? "" : "s", interval);
    for (unsigned long k = 0; k < count && !StopRequested(); ++k) {
        uint8_t group[2] = {static_cast<uint8_t>(station), static_cast<uint8_t>(station >> 8)};
        // The request goes to everyone; the wanted node is named only in the two payload bytes,
        // low byte first. Param1 carries the sequence number and Param2 the session, and the reply
        // is recognised by both.
        PacketInfo info{VELTRAM_BROADCAST, source, 2, kPingRequest, static_cast<uint16_t>(k), session};
        uint64_t t0 = NowUs();
        // A refused request is not counted as sent, so it does not show up as lost, and the loop
        // goes on to the next number at once.
        if (api.SendDataPacket(&info, group) != 1) {
            std::fprintf(stderr, "veltram ping: SendDataPacket refused request %lu: %s\n", k,
                         ReadLastReason(api).text);
            continue;
        }
        ++sent;
        bool got = false;
        // Before another request the wait lasts at least the interval: a timeout of 100 ms with an
        // interval of 200 ms still waits 200. After the last one only the timeout counts.
        uint64_t deadline = NowMs() + (k + 1 < count ? std::max<uint64_t>(waitMs, interval) : waitMs);
        while (NowMs() < deadline && !StopRequested()) {
            PacketInfo r;
            bool any = false;
            while (ptp.Next(&r, data)) {
                any = true;
                // The type, session and both nodes must fit, which leaves out replies to other
                // runs. A sequence number at or above count was never asked for.
                if (r.PacketType != kPingReply || r.Param2 != session || r.DestNode != source ||
                    r.SourceNode != station || r.Param1 >= count)
                    continue;
                unsigned seq = r.Param1;
                // A second copy of a reply counts as a duplicate only, so answered holds distinct
                // requests and can be compared with sent.
                if (answeredSeq[seq / 8] >> (seq % 8) & 1) {
                    ++duplicates;
                    continue;
                }
                answeredSeq[seq / 8] = static_cast<uint8_t>(answeredSeq[seq / 8] | (1u << (seq % 8)));
                uint64_t us = NowUs() - t0;
                ++answered;
                // t0 belongs to request k. If the reply to seq 3 comes while 4 is awaited, it
                // counts as answered, but its time stays out of the statistics and the wait for 4
                // goes on.
                if (seq == k) {
                    got = true;
                    rtt.Add(us);
                }
                ReplyAddress(from[0], sizeof from[0], data, r.DataLength, 4);
                ReplyAddress(from[1], sizeof from[1], data, r.DataLength, 20);
                if (json)
                    std::printf("{\"event\":\"reply\",\"station\":%u,\"seq\":%u,\"rtt_us\":%llu,"
                                "\"ip_a\":\"%s\",\"ip_b\":\"%s\"}\n",
                                station, seq, static_cast<unsigned long long>(us), from[0], from[1]);
                else
                    std::printf("reply from node %u (net A %s, net B %s): seq %u  %.3f ms\n",
                                station, from[0], from[1], seq, us / 1000.0);
                // Flushed for each reply, so a program reading through a pipe sees it at once.
                std::fflush(stdout);
            }
            // The next request waits for the interval, an answer ends the wait early.
            if (got && (k + 1 == count || NowUs() >= t0 + interval * 1000ull)) break;
            // Sleeps only when the ring was empty, and briefly, so that the deadline, the interval
            // and a stop request are checked again soon.
            if (!any) ptp.Wait(5);
        }
        if (!got && !json) std::printf("no reply to seq %lu\n", k);
    }
    // The percentiles below are read by position and need sorted samples.
    rtt.Sort();
    unsigned long lost = sent > answered ? sent - answered : 0;
    // What this computer's own station refused (a ping of a node here);
    // another station counts its refusals in its own status.
    StationInfo after;
    // Stays 0 when the second reading fails, and the summary then says nothing of refusals here.
    unsigned long refusedHere = 0;
    if (ReadStationInfo(api, &after, "ping")) {
        uint32_t refused = 0;
        for (int n = 0; n < 2; ++n) refused += after.counters.Guards[n].Unanswered;
        // The difference is taken in 32 bits, so it holds even if the counter wrapped: 4294967295
        // before and 1 after give 2. It covers whatever this station left unanswered meanwhile,
        // whoever asked.
        refusedHere = refused - refusedBefore;
    }
    if (json)
        std::printf("{\"event\":\"ping\",\"station\":%u,\"source\":%u,\"sent\":%lu,\"answered\":%lu,"
                    "\"lost\":%lu,\"duplicates\":%lu,\"min_us\":%u,\"p50_us\":%u,\"p99_us\":%u,"
                    "\"max_us\":%u,\"budget_per_second\":%lu,\"refused_here\":%lu}\n",
                    station, source, sent, answered, lost, duplicates, rtt.At(0), rtt.At(50),
                    rtt.At(99), rtt.At(100), budget, refusedHere);
    else {
        std::printf("%lu sent, %lu answered, %lu lost", sent, answered, lost);
        if (duplicates) std::printf(", %lu answers filed twice", duplicates);
        if (rtt.count)
            std::printf("; round trip min %.3f  p50 %.3f  p99 %.3f  max %.3f ms", rtt.At(0) / 1000.0,
                        rtt.At(50) / 1000.0, rtt.At(99) / 1000.0, rtt.At(100) / 1000.0);
        std::printf("\n");
        // Refusals counted here explain a loss better than the general hint, so that hint appears
        // only when there were none.
        if (refusedHere)
            std::printf("this computer's station left %lu requests unanswered over its answer "
                        "budget (its status counts them as unanswered)\n",
                        refusedHere);
        else if (lost)
            std::printf("a station answers %lu pings a second per requester; what it refuses "
                        "over that budget its 'veltram status' counts as unanswered\n",
                        budget);
    }
    std::fflush(stdout);
    if (answered == 0)
        std::fprintf(stderr,
                     "veltram ping: no answer from node %u: is a station of node %u running, with "
                     "a link up to it?\n",
                     station, station);
    // One answer is enough for success, even when other requests were lost.
    return answered ? kDone : kFailed;
}
