// perf: round trip, rate and loss between two stations, over the exports.
//
// One station runs `perf --pong`: it sends every perf packet addressed to
// its node straight back. The other runs `perf --ping` (one packet at a
// time: the round trip) or `perf --flood RATE` (a steady stream: what gets
// through at that rate). Perf packets are addressed packets, filed in the
// PTP queues; their payload holds a number, a session and the send time of
// the side that measures, so no clocks need to agree.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "counter_check.h"
#include "host.h"
#include "ring_reader.h"
#include "station_info.h"

namespace {

// Pong answers only kAsk and sends only kAnswer, so two stations both running --pong do not bounce
// a packet between them forever.
const uint16_t kAsk = 1;      // Param1 of a packet to be sent back
const uint16_t kAnswer = 2;   // Param1 of the packet sent back
// Offsets in the payload: number at 0 (4 bytes), session at 4 (4 bytes), send time at 8 (8 bytes).
// SendOne and TakeAnswers must agree on them.
const unsigned kHeader = 16;  // number, session, send time

// Lowest byte first, whatever the byte order of the machine: 0x01020304 is stored as 04 03 02 01.
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Each byte is widened before its shift; a p[3] of 0x80 or more shifted by 24 as a plain int would
// run into the sign bit.
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Get64(const uint8_t* p) { return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32); }

// Runs until a stop is requested or forMs has passed; a forMs of 0 sets no time limit. It ends
// with kDone even when nobody asked.
int Pong(const VeltramApi& api, RingReader& ptp, uint16_t source, uint16_t type, uint64_t forMs,
         bool json) {
    // One numbered stream per source and session: a new session of a source
    // ends its last one, whose line is printed then.
    static CounterBook book;
    CounterClear(&book);
    // The session last seen from each source; an entry means something only once that source's
    // stream has its any flag set.
    static uint16_t sessions[128];
    std::memset(sessions, 0, sizeof sessions);
    static uint8_t data[VELTRAM_RTDB_ENTRY_SIZE];
    uint64_t start = NowMs(), echoed = 0, refused = 0;
    std::fprintf(stderr, "veltram perf: node %u sends back every perf packet (type %u) it gets\n",
                 source, type);
    while (!StopRequested() && (forMs == 0 || NowMs() - start < forMs)) {
        PacketInfo in;
        bool any = false;
        while (ptp.Next(&in, data)) {
            any = true;
            // Other PTP traffic shares this queue and is passed over. The length test makes sure
            // that the number read from data below came with this packet.
            if (in.PacketType != type || in.DestNode != source || in.Param1 != kAsk ||
                in.DataLength < kHeader)
                continue;
            // The source indexes two tables, sessions with its 128 entries among them, so it is
            // checked before either is used.
            if (in.SourceNode >= 128) continue;
            CounterStream& stream = book.sources[in.SourceNode];
            // The old stream is printed before it is cleared, and the new packet is noted only
            // afterwards. If source 7 goes from session 40 to 41, the line for 40 appears and the
            // first number of 41 starts an empty stream; otherwise the restarted numbering would
            // be mixed into the old one.
            if (stream.any && sessions[in.SourceNode] != in.Param2) {
                PrintCounterLine(stdout, in.SourceNode, stream, json);
                std::fflush(stdout);
                std::memset(&stream, 0, sizeof stream);
            }
            sessions[in.SourceNode] = in.Param2;
            CounterNote(&book, in.SourceNode, Get32(data));
            // Source and destination are swapped while the payload goes back untouched, so the
            // asker finds its own number and send time in it.
            PacketInfo out{in.SourceNode, source, in.DataLength, type, kAnswer, in.Param2};
            if (api.SendDataPacket(&out, data) == 1)
                ++echoed;
            else
                ++refused;
        }
        // Waits only after a pass that found the ring empty, and not for long, so that a stop
        // request or the end of forMs is noticed.
        if (!any) ptp.Wait(100);
    }
    if (json)
        std::printf("{\"event\":\"pong\",\"node\":%u,\"echoed\":%llu,\"refused\":%llu}\n", source,
                    static_cast<unsigned long long>(echoed), static_cast<unsigned long long>(refused));
    else
        std::printf("pong  node %u sent back %llu packets (%llu refused)\n", source,
                    static_cast<unsigned long long>(echoed), static_cast<unsigned long long>(refused));
    PrintCounterReport(stdout, book, json);
    std::fflush(stdout);
    return kDone;
}

struct Measure {
    uint16_t source, station, type, session;
    unsigned size;
    // sent is both the count of accepted packets and the number of the next one. echoes counts
    // distinct numbers, further copies go to repeats. highest is valid only once anyEcho is set.
    uint64_t sent, refused, echoes, repeats, reordered, highest;
    bool anyEcho;
    // Not owned: RunPerf lends its static bitmap, which needs a bit for every number below sent.
    uint8_t* seen;   // a bit per number sent
    Samples rtt;
};

// Takes every answer waiting in the ring.
bool TakeAnswers(RingReader& ptp, Measure* m) {
    static uint8_t data[VELTRAM_RTDB_ENTRY_SIZE];
    PacketInfo in;
    bool any = false;
    while (ptp.Next(&in, data)) {
        // Set for packets of others too: the result says whether the ring held anything, and
        // callers wait only when it did not.
        any = true;
        if (in.PacketType != m->type || in.DestNode != m->source || in.SourceNode != m->station ||
            in.Param1 != kAnswer || in.Param2 != m->session || in.DataLength < kHeader)
            continue;
        uint32_t n = Get32(data);
        // A number not sent yet cannot be an answer of this run. The test also keeps the index
        // into seen within the numbers handed out.
        if (n >= m->sent || Get32(data + 4) != m->session) continue;
        // Number 19 is bit 3 of byte 2. A number whose bit is already set is a repeat and adds
        // neither an echo nor a time.
        if (m->seen[n / 8] >> (n % 8) & 1) {
            ++m->repeats;
            continue;
        }
        m->seen[n / 8] = static_cast<uint8_t>(m->seen[n / 8] | (1u << (n % 8)));
        // Compared before highest is moved: answers 0, 2, 1 count one as out of order, the 1, and
        // highest stays 2.
        if (m->anyEcho && n < m->highest) ++m->reordered;
        if (!m->anyEcho || n > m->highest) m->highest = n;
        m->anyEcho = true;
        ++m->echoes;
        // Both times come from this computer's clock. The time an answer lay in the ring before
        // being read is part of the result.
        m->rtt.Add(NowUs() - Get64(data + 8));
    }
    return any;
}

// A refused send leaves sent alone, so the next try uses the same number again. The numbers that
// went out therefore have no gaps, and every missing one is a loss.
bool SendOne(const VeltramApi& api, Measure* m, uint8_t* payload) {
    Put32(payload, static_cast<uint32_t>(m->sent));
    Put32(payload + 4, m->session);
    // Stamped last, right before the send, to keep the preparation out of the round trip.
    Put64(payload + 8, NowUs());
    PacketInfo out{m->station, m->source, static_cast<uint16_t>(m->size), m->type, kAsk, m->session};
    if (api.SendDataPacket(&out, payload) != 1) {
        ++m->refused;
        return false;
    }
    ++m->sent;
    return true;
}

void Report(const Measure& m, const char* mode, double rate, double seconds, bool json) {
    // Repeats do not hide a loss: 1000 sent, 990 distinct answers and 15 repeats give 10 lost,
    // 1.000 %. The comparison keeps the unsigned difference from wrapping.
    uint64_t lost = m.sent > m.echoes ? m.sent - m.echoes : 0;
    double loss = m.sent ? 100.0 * static_cast<double>(lost) / static_cast<double>(m.sent) : 0;
    double achieved = seconds > 0 ? static_cast<double>(m.sent) / seconds : 0;
    if (json) {
        std::printf("{\"event\":\"perf\",\"mode\":\"%s\",\"station\":%u,\"source\":%u,\"size\":%u,"
                    "\"rate\":%.0f,\"achieved_rate\":%.0f,\"sent\":%llu,\"refused\":%llu,"
                    "\"echoed\":%llu,\"lost\":%llu,\"loss_percent\":%.3f,\"repeats\":%llu,"
                    "\"reordered\":%llu,\"rtt_us\":{\"min\":%u,\"p50\":%u,\"p90\":%u,\"p99\":%u,"
                    "\"max\":%u}}\n",
                    mode, m.station, m.source, m.size, rate, achieved,
                    static_cast<unsigned long long>(m.sent), static_cast<unsigned long long>(m.refused),
                    static_cast<unsigned long long>(m.echoes), static_cast<unsigned long long>(lost),
                    loss, static_cast<unsigned long long>(m.repeats),
                    static_cast<unsigned long long>(m.reordered), m.rtt.At(0), m.rtt.At(50),
                    m.rtt.At(90), m.rtt.At(99), m.rtt.At(100));
        return;
    }
    std::printf("perf %s  node %u -> node %u and back, %u-byte packets\n", mode, m.source, m.station,
                m.size);
    if (rate > 0) std::printf("  rate      asked %.0f/s, sent %.0f/s\n", rate, achieved);
    std::printf("  packets   %llu sent, %llu came back, %llu lost (%.3f %%)",
                static_cast<unsigned long long>(m.sent), static_cast<unsigned long long>(m.echoes),
                static_cast<unsigned long long>(lost), loss);
    if (m.refused) std::printf(", %llu refused by SendDataPacket", static_cast<unsigned long long>(m.refused));
    std::printf("\n  repeats   %llu filed twice, %llu out of order\n",
                static_cast<unsigned long long>(m.repeats), static_cast<unsigned long long>(m.reordered));
    if (m.rtt.count)
        std::printf("  round trip  min %.3f  p50 %.3f  p90 %.3f  p99 %.3f  max %.3f ms\n",
                    m.rtt.At(0) / 1000.0, m.rtt.At(50) / 1000.0, m.rtt.At(90) / 1000.0,
                    m.rtt.At(99) / 1000.0, m.rtt.At(100) / 1000.0);
}

}  // namespace

int RunPerf(const Args& args) {
    if (args.positionalCount > 0) return Usage(args, "unexpected argument");
    bool pong = Given(args, "pong"), ping = Given(args, "ping"), flood = Given(args, "flood");
    // The flags add up as 0 or 1 each, so only a sum of exactly one passes.
    if (pong + ping + flood != 1) return Usage(args, "give one of --pong, --ping and --flood RATE");
    if (!pong && !Given(args, "station"))
        return Usage(args, "--station is required with --ping and --flood");
    if (pong && Given(args, "station")) return Usage(args, "--pong answers whoever asks: no --station");
    uint16_t source = static_cast<uint16_t>(Number(args, "source", 0));
    uint16_t station = static_cast<uint16_t>(Number(args, "station", 0));
    uint16_t type = static_cast<uint16_t>(Number(args, "type", 3000));
    unsigned long rate = static_cast<unsigned long>(Number(args, "flood", 0));
    unsigned long count = static_cast<unsigned long>(Number(args, "count", 0));
    unsigned long size = static_cast<unsigned long>(Number(args, "size", kHeader));
    uint64_t forMs = Number(args, "for", 0);
    bool json = Given(args, "json");

    VeltramApi api;
    StationInfo here;
    if (!OpenLocalSender(&api, &here, "perf", "a perf packet", &source)) return kFailed;
    InstallStopHandler();
    RingReader ptp;
    // The ring is opened before the first send, so the reader is in place when answers arrive.
    if (!ptp.Open(&api, VELTRAM_QUEUE_PTP)) {
        std::fprintf(stderr, "veltram perf: the PTP queue has no memory in this process\n");
        return kFailed;
    }
    if (pong) return Pong(api, ptp, source, type, forMs, json);

    static uint32_t store[Samples::kRoom];
    static uint8_t seen[Samples::kRoom / 8 + 1];
    std::memset(seen, 0, sizeof seen);
    Measure m{};
    m.source = source;
    m.station = station;
    m.type = type;
    // Mixes slow and fast bits of the clock, so that late answers to an earlier run will usually
    // carry another session and be passed over.
    m.session = static_cast<uint16_t>(NowUs() ^ (NowUs() >> 20));
    m.size = static_cast<unsigned>(size);
    m.seen = seen;
    m.rtt = Samples{store, 0};
    static uint8_t payload[512];
    std::memset(payload, 0, sizeof payload);
    // Without --count and --for, ping sends 100 packets and flood runs for 5 seconds.
    if (count == 0 && forMs == 0) {
        if (ping) count = 100;
        else forMs = 5000;
    }
    // With no count, a timed run also ends after Samples::kRoom packets, the numbers that seen has
    // bits for.
    uint64_t limit = count ? count : Samples::kRoom;
    uint64_t start = NowUs();
    // Captures by reference, so each call sees the current m.sent and clock. forMs is in
    // milliseconds, NowUs in microseconds.
    auto running = [&] {
        return !StopRequested() && m.sent < limit && (forMs == 0 || NowUs() - start < forMs * 1000);
    };
    if (ping) {
        while (running()) {
            uint64_t before = m.echoes;
            if (!SendOne(api, &m, payload)) {
                SleepMs(10);
                continue;
            }
            // One packet at a time: the next goes out after a new answer or after one second. An
            // answer to an earlier packet that comes in late also raises echoes and ends this
            // wait.
            uint64_t deadline = NowUs() + 1000000;
            while (m.echoes == before && NowUs() < deadline && !StopRequested())
                if (!TakeAnswers(ptp, &m)) ptp.Wait(5);
        }
    } else {
        // 3000 packets a second give 333 us. Above a million the division gives 0, and the loop
        // below then steps by 1 us so that it still ends.
        uint64_t period = 1000000ull / rate;
        uint64_t next = start;
        while (running()) {
            // With a period of 100 us, being 4000 us behind is caught up with 41 sends in a row;
            // being 20000 us behind moves the schedule to now, and the missed sends are given up.
            uint64_t now = NowUs();
            // At most a few ms of sends at once after a stall, not a burst of all owed.
            if (next + 5000 < now) next = now;
            while (next <= now && running()) {
                // The result is not used: a refused send still moves the schedule on, so refusals
                // do not change the pace.
                SendOne(api, &m, payload);
                next += period ? period : 1;
            }
            // Until the next send is due, an answer may wake us.
            if (!TakeAnswers(ptp, &m)) {
                // The clock is read anew because the sends took time. Wait takes whole
                // milliseconds: with 2500 us left it waits 2 ms at most, and a later turn sleeps
                // the remaining 500 us.
                uint64_t later = NowUs();
                if (next > later + 1000) ptp.Wait(static_cast<uint32_t>((next - later) / 1000));
                else if (next > later) SleepUs(static_cast<unsigned>(next - later));
            }
        }
    }
    // Taken before the stragglers are awaited, or that second would lower the achieved rate.
    double seconds = static_cast<double>(NowUs() - start) / 1e6;
    // Stragglers: what comes back within a second still counts.
    uint64_t drain = NowUs() + 1000000;
    while (NowUs() < drain && m.echoes < m.sent && !StopRequested())
        if (!TakeAnswers(ptp, &m)) ptp.Wait(10);
    // Report reads percentiles by position, so the samples must be sorted first.
    m.rtt.Sort();
    Report(m, ping ? "ping" : "flood", static_cast<double>(rate), seconds, json);
    std::fflush(stdout);
    if (m.echoes == 0)
        std::fprintf(stderr,
                     "veltram perf: nothing came back: does node %u run 'veltram perf --pong', with "
                     "a link up to it?\n",
                     station);
    // A single answer is enough for success; losses show only in the report.
    return m.echoes ? kDone : kFailed;
}
