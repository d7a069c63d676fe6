// The network benchmark's two roles, written once for both transports (the
// library's exports, and plain UDP sockets as the baseline) and both targets.
//
// The driver station measures the round trip of a ping that the echo station
// answers (one-way delay = half of it), then floods the echo station at rising
// rates and asks it after each step how many packets it filed. The echo
// station answers pings and counts floods until the driver says it is done.
//
// Every message is 30 payload bytes after the 16-byte header: 46 bytes on the
// wire, the size of a small real-time data packet of three records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#else
#include <sched.h>
#include <time.h>
#include <unistd.h>
#endif

namespace netbench {

// ---------------------------------------------------------------- clock

#if defined(_WIN32)
inline uint64_t NowNs() {
    static LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<uint64_t>(static_cast<double>(c.QuadPart) * 1e9 /
                                 static_cast<double>(freq.QuadPart));
}
inline void SleepUs(unsigned us) { Sleep(us < 1000 ? 1 : us / 1000); }
#else
inline uint64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
inline void SleepUs(unsigned us) { usleep(us); }
#endif

// ---------------------------------------------------------------- messages

enum Kind : uint32_t {
    kPing = 1,
    kPong = 2,
    kFlood = 3,
    kReport = 4,
    kReportAnswer = 5,
    kEnd = 6,
    kEndAck = 7,
    kNetCounts = 8,   // with each report answer: datagrams that arrived on each net
};

constexpr unsigned kPayloadSize = 30;  // 46-byte datagram with the header
// A rate step holds at most this many packets; a long flood (--flood-for) up
// to kMaxFloodPackets, which the echo tells apart one by one.
constexpr unsigned kMaxStepPackets = 2000000;
constexpr unsigned kMaxFloodPackets = 16000000;

#pragma pack(push, 1)
struct Msg {
    uint32_t kind;
    uint32_t step;
    uint32_t seq;
    uint32_t a;
    uint32_t b;
    uint32_t c;
    uint8_t pad[6];
};
#pragma pack(pop)
static_assert(sizeof(Msg) == kPayloadSize, "payload size");

inline Msg MakeMsg(uint32_t kind, uint32_t step, uint32_t seq, uint32_t a = 0, uint32_t b = 0,
                   uint32_t c = 0) {
    Msg m;
    std::memset(&m, 0, sizeof m);
    m.kind = kind;
    m.step = step;
    m.seq = seq;
    m.a = a;
    m.b = b;
    m.c = c;
    return m;
}

// ---------------------------------------------------------------- options

struct Options {
    const char* role = nullptr;      // "drive" or "echo"
    unsigned node = 0;               // this station's node number (lane 0)
    const char* target = "linux";    // label of the result line
    const char* label = "udp";       // label of the result line
    unsigned samples = 2000;         // delay samples
    unsigned seconds = 150;          // the echo's own limit
    double minRate = 2000;           // first flood step, packets per second
    double maxRate = 2000000;        // no step above this
    double stepSeconds = 0.3;        // length of one flood step
    bool rate = true;                // measure the rate (--no-rate: the delay only)
    unsigned tries = 3;              // floods at one rate before it counts as lossy
    unsigned senders = 1;            // threads that flood together, one node each
    unsigned laneBase = 40;          // sender k > 0 sends as node laneBase + k
    unsigned floodSeconds = 0;       // one long flood instead of the rate steps (--flood-for)
    double floodRate = 0;            // its rate, packets per second (--flood-rate)
};

// The role, the first argument.
inline bool ParseRole(Options* o, int argc, char** argv) {
    if (argc < 2) return false;
    o->role = argv[1];
    return !std::strcmp(o->role, "drive") || !std::strcmp(o->role, "echo");
}

// One option that both programs take, at argv[*i]; false for anything else.
inline bool ParseCommon(Options* o, int argc, char** argv, int* i) {
    const char* a = argv[*i];
    auto next = [&](const char** out) {
        if (*i + 1 >= argc) return false;
        *out = argv[++*i];
        return true;
    };
    const char* v = nullptr;
    if (!std::strcmp(a, "--target")) return next(&o->target);
    if (!std::strcmp(a, "--node") && next(&v)) {
        o->node = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        return o->node >= 1 && o->node <= 127;
    }
    if (!std::strcmp(a, "--no-rate")) {
        o->rate = false;
        return true;
    }
    if (!std::strcmp(a, "--label")) return next(&o->label);
    if (!std::strcmp(a, "--samples") && next(&v)) {
        o->samples = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        return o->samples <= 100000;  // 0: no delay measurement
    }
    if (!std::strcmp(a, "--for") && next(&v)) {
        o->seconds = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        return o->seconds > 0 && o->seconds <= 3600;
    }
    if (!std::strcmp(a, "--min-rate") && next(&v)) {
        o->minRate = std::strtod(v, nullptr);
        return o->minRate >= 10;
    }
    if (!std::strcmp(a, "--max-rate") && next(&v)) {
        o->maxRate = std::strtod(v, nullptr);
        return o->maxRate >= 10;
    }
    if (!std::strcmp(a, "--senders") && next(&v)) {
        o->senders = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        return o->senders >= 1 && o->senders <= 16;
    }
    if (!std::strcmp(a, "--tries") && next(&v)) {
        o->tries = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        return o->tries >= 1 && o->tries <= 10;
    }
    if (!std::strcmp(a, "--lane-base") && next(&v)) {
        o->laneBase = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        return o->laneBase >= 1 && o->laneBase + 16 <= 127;
    }
    if (!std::strcmp(a, "--flood-for") && next(&v)) {
        o->floodSeconds = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        return o->floodSeconds >= 1 && o->floodSeconds <= 120;
    }
    if (!std::strcmp(a, "--flood-rate") && next(&v)) {
        o->floodRate = std::strtod(v, nullptr);
        return o->floodRate >= 10 && o->floodRate <= 2000000;
    }
    if (!std::strcmp(a, "--step-seconds") && next(&v)) {
        o->stepSeconds = std::strtod(v, nullptr);
        return o->stepSeconds > 0.01 && o->stepSeconds <= 5;
    }
    return false;
}

// ---------------------------------------------------------------- echo
//
// Transport T provides:
//   bool Send(const Msg&, unsigned lane)  one packet to the other station,
//                                         lane k from this station's node k
//   bool Recv(Msg*, uint64_t timeoutNs)   next packet from the other station
//   void Tick()                           keeps the links alive when idle
//   void Flush()                          forgets what is waiting
//   bool RepeatsExpected()                the echo sees both nets' copies
//   uint32_t Backlog()                    most entries that waited for the
//                                         reader since the last call
//   uint64_t Sent()                       datagrams the nets took so far
//   unsigned Nets()                       nets each packet goes out on
//   uint32_t Arrived(unsigned net)        datagrams of the other station that
//                                         arrived on the net so far

template <class T>
int RunEcho(T& t, const Options& o) {
    const uint64_t deadline = NowNs() + static_cast<uint64_t>(o.seconds) * 1000000000ull;
    std::vector<uint8_t> seen(kMaxFloodPackets, 0);
    uint32_t step = 0, filed = 0, dups = 0, backlog = 0;
    uint32_t arrivedBefore[2] = {0, 0};
    uint32_t lastPing = 0xFFFFFFFFu;
    bool haveStep = false;
    while (NowNs() < deadline) {
        Msg m;
        t.Tick();
        if (!t.Recv(&m, 200000000ull)) continue;
        switch (m.kind) {
        case kPing:
            // Raw UDP brings each ping twice (both nets): answer the first.
            if (m.seq != lastPing) {
                lastPing = m.seq;
                t.Send(MakeMsg(kPong, m.step, m.seq));
            }
            break;
        case kFlood:
            if (!haveStep || m.step != step) {
                if (haveStep && m.step < step) break;  // a straggler of an old step
                haveStep = true;
                step = m.step;
                filed = dups = backlog = 0;
                t.Backlog();
                // This packet's own datagram is counted already.
                for (unsigned n = 0; n < 2; ++n) arrivedBefore[n] = t.Arrived(n);
                std::fill(seen.begin(), seen.end(), 0);
            }
            if (m.seq >= kMaxFloodPackets) break;
            if (seen[m.seq]) {
                ++dups;
            } else {
                seen[m.seq] = 1;
                ++filed;
            }
            break;
        case kReport: {
            bool mine = haveStep && m.step == step;
            if (mine) backlog = std::max(backlog, t.Backlog());
            t.Send(MakeMsg(kReportAnswer, m.step, m.seq, mine ? filed : 0, mine ? dups : 0,
                           mine ? backlog : 0));
            t.Send(MakeMsg(kNetCounts, m.step, m.seq, mine ? t.Arrived(0) - arrivedBefore[0] : 0,
                           mine ? t.Arrived(1) - arrivedBefore[1] : 0));
            break;
        }
        case kEnd:
            for (int i = 0; i < 3; ++i) t.Send(MakeMsg(kEndAck, 0, m.seq));
            return 0;
        default:
            break;
        }
    }
    std::fprintf(stderr, "echo: no end from the driver within %u s\n", o.seconds);
    return 1;
}

// ---------------------------------------------------------------- driver

template <class T>
bool WaitFor(T& t, uint32_t kind, uint32_t step, uint32_t seq, uint64_t timeoutNs, Msg* out) {
    const uint64_t end = NowNs() + timeoutNs;
    for (;;) {
        uint64_t now = NowNs();
        if (now >= end) return false;
        Msg m;
        if (!t.Recv(&m, end - now)) return false;
        if (m.kind == kind && m.step == step && m.seq == seq) {
            if (out) *out = m;
            return true;
        }
    }
}

inline double Percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct StepResult {
    double target = 0;
    double achieved = 0;   // packets per second actually sent
    uint32_t sent = 0;
    uint32_t filed = 0;
    uint32_t dups = 0;
    uint32_t backlog = 0;  // most queue entries that waited for the echo's reader
    uint64_t unsent = 0;   // datagrams of the step that their net did not take
    bool answered = false;
};

// One flood step: `n` packets paced at `rate` per second, then the count.
// With several senders, thread k sends packets k, k + senders, ... on the
// same schedule, so one station can offer more than one thread can send.
// Each thread sends as a node of its own: the receivers' repeat window is
// per source node, and two threads of one node could pass it (a thread
// held up between its two nets' sends lets more than the window's packets by).
template <class T>
StepResult FloodStep(T& t, uint32_t step, double rate, uint32_t n, unsigned senders) {
    StepResult r;
    r.target = rate;
    r.sent = n;
    const double gapNs = 1e9 / rate;
    const uint64_t start = NowNs() + 1000000;  // the threads start together
    auto flood = [&t, step, n, gapNs, start, senders](unsigned k) {
        for (uint32_t i = k; i < n; i += senders) {
            uint64_t due = start + static_cast<uint64_t>(gapNs * i);
            while (NowNs() < due) {
            }
            t.Send(MakeMsg(kFlood, step, i), k);
        }
    };
    const uint64_t sentBefore = t.Sent();
    std::vector<std::thread> threads;
    for (unsigned k = 1; k < senders; ++k) threads.emplace_back(flood, k);
    flood(0);
    for (std::thread& th : threads) th.join();
    const uint64_t now = NowNs();
    const uint64_t took = now > start ? now - start : 0;
    const uint64_t taken = t.Sent() - sentBefore;
    const uint64_t due = static_cast<uint64_t>(t.Nets()) * n;
    r.unsent = taken < due ? due - taken : 0;
    r.achieved = took > 0 ? static_cast<double>(n) * 1e9 / static_cast<double>(took) : rate;
    // Let the last packets land, then ask until the echo answers.
    SleepUs(100000);
    t.Flush();
    for (uint32_t attempt = 0; attempt < 20 && !r.answered; ++attempt) {
        t.Send(MakeMsg(kReport, step, attempt));
        Msg m;
        if (WaitFor(t, kReportAnswer, step, attempt, 250000000ull, &m)) {
            r.answered = true;
            r.filed = m.a;
            r.dups = m.b;
            r.backlog = m.c;
        }
        t.Tick();
    }
    return r;
}

// Round trips, one at a time; prints the DELAY line.
template <class T>
bool MeasureDelay(T& t, const Options& o, uint32_t* seqIo) {
    uint32_t seq = *seqIo;
    std::vector<double> oneWayUs;
    oneWayUs.reserve(o.samples);
    unsigned lost = 0;
    const uint64_t delayEnd = NowNs() + 20000000000ull;
    for (unsigned i = 0; i < o.samples && NowNs() < delayEnd; ++i) {
        t.Tick();
        ++seq;
        uint64_t t0 = NowNs();
        t.Send(MakeMsg(kPing, 0, seq));
        if (WaitFor(t, kPong, 0, seq, 50000000ull, nullptr)) {
            oneWayUs.push_back(static_cast<double>(NowNs() - t0) / 2000.0);
        } else {
            ++lost;
        }
    }
    double med = Percentile(oneWayUs, 0.50);
    double p99 = Percentile(oneWayUs, 0.99);
    double mn = oneWayUs.empty() ? 0 : oneWayUs.front();
    std::printf("# %s %s delay: %zu samples, %u lost, one-way min %.1f median %.1f p99 %.1f us\n",
                o.target, o.label, oneWayUs.size(), lost, mn, med, p99);
    std::fflush(stdout);
    std::printf("DELAY target=%s label=%s samples=%zu lost=%u median_us=%.2f p99_us=%.2f "
                "min_us=%.2f\n",
                o.target, o.label, oneWayUs.size(), lost, med, p99, mn);
    std::fflush(stdout);
    *seqIo = seq;
    return !oneWayUs.empty();
}

// Flood steps; prints the RATE line.
template <class T>
bool MeasureRate(T& t, const Options& o) {
    // Rate: rising steps (x 1.5) until two in a row lose packets or the
    // sender itself cannot keep the pace; after a loss, four halvings of the
    // gap between the highest lossless target and the lowest lossy one above.
    uint32_t stepNo = 1;
    double best = 0, bestTarget = 0, senderMax = 0;
    std::vector<double> lossyTargets;
    // A rate passes when one of `tries` floods at it is filed completely: a
    // receiver that another program on the machine holds up for a few
    // milliseconds overflows its socket buffer at any high rate, and that is
    // the machine's doing, not the receiver's limit.
    auto runStep = [&](double rate, StepResult* out) {
        uint32_t n = static_cast<uint32_t>(rate * o.stepSeconds);
        n = std::max<uint32_t>(1000, std::min<uint32_t>(kMaxStepPackets, n));
        bool ok = false;
        StepResult r;
        for (unsigned attempt = 0; attempt < o.tries && !ok; ++attempt) {
            r = FloodStep(t, stepNo++, rate, n, o.senders);
            senderMax = std::max(senderMax, r.achieved);
            // Plain UDP brings every packet twice (both nets); the library
            // must file each once.
            ok = r.answered && r.filed == r.sent && (t.RepeatsExpected() || r.dups == 0);
            std::printf("# %s %s step: target %.0f/s sent %u at %.0f/s filed %u repeats %u "
                        "backlog %u unsent %llu%s\n",
                        o.target, o.label, r.target, r.sent, r.achieved, r.filed, r.dups,
                        r.backlog, static_cast<unsigned long long>(r.unsent),
                        r.answered ? (ok ? "" : "  LOSS") : "  NO ANSWER");
            std::fflush(stdout);
        }
        if (ok && r.achieved > best) {
            best = r.achieved;
            bestTarget = rate;
        }
        if (!ok) lossyTargets.push_back(rate);
        if (out) *out = r;
        return ok;
    };
    const uint64_t rateEnd = NowNs() + 100000000000ull;
    bool senderBound = false;
    unsigned lossyInRow = 0;
    for (double rate = o.minRate; rate <= o.maxRate && NowNs() < rateEnd; rate *= 1.5) {
        StepResult r;
        bool ok = runStep(rate, &r);
        lossyInRow = ok ? 0 : lossyInRow + 1;
        if (lossyInRow >= 2) break;
        // The sender is the limit: higher targets only repeat this step.
        if (r.achieved < 0.8 * rate) {
            senderBound = ok;
            break;
        }
    }
    double hi = 0;
    for (double l : lossyTargets)
        if (l > bestTarget && (hi == 0 || l < hi)) hi = l;
    if (!senderBound && bestTarget > 0 && hi > bestTarget) {
        double lo = bestTarget;
        for (int i = 0; i < 4 && NowNs() < rateEnd; ++i) {
            double mid = (lo + hi) / 2;
            if (runStep(mid, nullptr)) lo = mid; else hi = mid;
        }
    }
    unsigned lossyBelow = 0;
    for (double l : lossyTargets)
        if (l < bestTarget) ++lossyBelow;

    // A zero-loss figure at the sender's own limit is a lower bound only.
    std::printf("RATE target=%s label=%s rate_zero_loss=%.0f rate_bound=%s sender_max=%.0f "
                "lossy_below=%u senders=%u\n",
                o.target, o.label, best, senderBound ? ">=" : "=", senderMax, lossyBelow,
                o.senders);
    std::fflush(stdout);
    return best > 0;
}

// One long flood at one rate; prints the FLOOD line with what was sent,
// what the echo filed and how many copies it filed twice.
template <class T>
bool MeasureFlood(T& t, const Options& o) {
    double n = o.floodRate * o.floodSeconds;
    if (o.floodRate <= 0 || n > kMaxFloodPackets) {
        std::fprintf(stderr, "driver: --flood-for needs --flood-rate, at most %u packets in all\n",
                     kMaxFloodPackets);
        return false;
    }
    StepResult r = FloodStep(t, 1, o.floodRate, static_cast<uint32_t>(n), o.senders);
    uint32_t lost = r.filed < r.sent ? r.sent - r.filed : 0;
    // What reached the echo station on each net (its reports included; the
    // datagram of the first packet before the count began not): a packet
    // missing from what the echo read but there on both nets was taken from
    // the queue too late by the echo's reader, not lost by the station.
    Msg counts = MakeMsg(0, 0, 0);
    for (uint32_t attempt = 0; attempt < 10; ++attempt) {
        t.Send(MakeMsg(kReport, 1, 1000 + attempt));
        if (WaitFor(t, kNetCounts, 1, 1000 + attempt, 250000000ull, &counts)) break;
    }
    std::printf("# %s %s flood: %u s at %.0f/s (sent at %.0f/s): sent %u filed %u lost %u repeats "
                "%u, arrived on net A %u net B %u%s\n",
                o.target, o.label, o.floodSeconds, o.floodRate, r.achieved, r.sent, r.filed, lost,
                r.dups, counts.a, counts.b, r.answered ? "" : "  NO ANSWER");
    std::printf("FLOOD target=%s label=%s seconds=%u rate=%.0f achieved=%.0f sent=%u filed=%u "
                "lost=%u repeats=%u arrived_a=%u arrived_b=%u answered=%d\n",
                o.target, o.label, o.floodSeconds, o.floodRate, r.achieved, r.sent, r.filed, lost,
                r.dups, counts.a, counts.b, r.answered ? 1 : 0);
    std::fflush(stdout);
    return r.answered;
}

template <class T>
int RunDriver(T& t, const Options& o) {
    // The echo station must be answering before anything is measured.
    uint32_t seq = 1;
    bool up = false;
    const uint64_t syncEnd = NowNs() + 30000000000ull;
    unsigned inRow = 0;
    while (NowNs() < syncEnd) {
        t.Tick();
        t.Send(MakeMsg(kPing, 0, seq));
        if (WaitFor(t, kPong, 0, seq, 100000000ull, nullptr)) {
            if (++inRow >= 20) {
                up = true;
                break;
            }
        } else {
            inRow = 0;
        }
        ++seq;
    }
    if (!up) {
        std::fprintf(stderr, "driver: the echo station does not answer\n");
        return 1;
    }

    int rc = 0;
    if (o.samples > 0 && !MeasureDelay(t, o, &seq)) rc = 1;
    if (o.floodSeconds > 0) {
        if (!MeasureFlood(t, o)) rc = 1;
    } else if (o.rate && !MeasureRate(t, o)) {
        rc = 1;
    }

    for (int i = 0; i < 5; ++i) {
        t.Send(MakeMsg(kEnd, 0, 99));
        if (WaitFor(t, kEndAck, 0, 99, 200000000ull, nullptr)) break;
    }
    return rc;
}

}  // namespace netbench
