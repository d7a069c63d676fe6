// The plant lab's load on one station: a sender that streams numbered and
// time-stamped RTDB records and messages at a steady rate, and a recorder
// that writes down every entry the station files, with the time it saw it,
// and every change of the links. One source for both targets; it loads the
// library from its own folder as an application does.
//
//   plant_agent send --node N --run K [--rate R] [--msg-rate M] --counts FILE
//   plant_agent record --out FILE [--fresh]
//
// A sent packet's 30 bytes are three wide records: (number, stamp low word,
// run), (stamp high word, 'PLNT', node), (0, 0, 0); the stamp is the send
// time in microseconds of the system clock, which every lab station shares.
// Param1 carries the run too, so a sender started again (numbers from 0
// again) is a new stream. RTDB packets are type 17; messages type 5, which
// also pass a net whose link is down and so keep the links alive.
//
// The sender keeps how many of each it has sent in FILE (two 64-bit words,
// rewritten after every send), so a killed sender still tells its count.
// The recorder appends fixed 24-byte records to FILE (every entry, every
// change of a link, and each second both nets' received counts) and, unless
// --fresh,
// goes on after the last entry that FILE holds, so a recorder killed and
// started again neither misses nor repeats an entry while the ring has not
// gone round.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "veltram_loader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

constexpr uint16_t kTypeRtdb = 17;
constexpr uint16_t kTypeMsg = 5;
constexpr uint32_t kMark = 0x544E4C50;  // "PLNT"
constexpr uint16_t kPayload = 30;

enum Kind : uint8_t { kRtdb = 1, kMsg = 2, kLink = 3, kForeign = 4, kCounts = 5 };

#pragma pack(push, 1)
struct Record {
    uint64_t sendUs;   // kLink, kCounts: the time of the change or count
    uint32_t delayUs;  // seen minus sent; kCounts: net B's received count
    uint32_t counter;  // kLink: the link state; kForeign: the packet type;
                       // kCounts: net A's received count
    uint16_t run;      // kLink: GetNetStatus's result
    uint16_t index;    // the queue entry (for going on after a restart)
    uint8_t source;    // kLink: the net
    uint8_t kind;
    uint16_t spare;
};
#pragma pack(pop)
static_assert(sizeof(Record) == 24, "record size");

volatile int g_stop = 0;

// ---- the few system calls, one block per target ----------------------------
#if defined(_WIN32)
BOOL WINAPI OnConsole(DWORD) { g_stop = 1; return TRUE; }
void InstallStop() { SetConsoleCtrlHandler(OnConsole, TRUE); }
uint64_t NowUs() {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return t / 10 - 11644473600ull * 1000000ull;
}
void SleepUs(uint64_t us) { Sleep(static_cast<DWORD>((us + 999) / 1000)); }
using File = HANDLE;
File OpenFile(const char* path, bool append) {
    (void)append;  // Append() writes at the end
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}
bool WriteAt(File f, const void* p, size_t n, int64_t at) {
    OVERLAPPED o;
    std::memset(&o, 0, sizeof o);
    o.Offset = static_cast<DWORD>(at);
    DWORD done = 0;
    return WriteFile(f, p, static_cast<DWORD>(n), &done, &o) && done == n;
}
// At the end of the file whatever the handle's position (which a read at
// an offset moves).
bool Append(File f, const void* p, size_t n) {
    OVERLAPPED o;
    std::memset(&o, 0, sizeof o);
    o.Offset = 0xFFFFFFFF;
    o.OffsetHigh = 0xFFFFFFFF;
    DWORD done = 0;
    return WriteFile(f, p, static_cast<DWORD>(n), &done, &o) && done == n;
}
int64_t SizeOf(File f) {
    LARGE_INTEGER s;
    return GetFileSizeEx(f, &s) ? s.QuadPart : -1;
}
bool ReadAt(File f, void* p, size_t n, int64_t at) {
    OVERLAPPED o;
    std::memset(&o, 0, sizeof o);
    o.Offset = static_cast<DWORD>(at);
    o.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD done = 0;
    return ReadFile(f, p, static_cast<DWORD>(n), &done, &o) && done == n;
}
bool Truncate(File f, int64_t size) {
    LARGE_INTEGER at;
    at.QuadPart = size;
    return SetFilePointerEx(f, at, nullptr, FILE_BEGIN) && SetEndOfFile(f);
}
#else
void OnSignal(int) { g_stop = 1; }
void InstallStop() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}
uint64_t NowUs() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}
void SleepUs(uint64_t us) {
    timespec t{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000};
    nanosleep(&t, nullptr);
}
using File = int;
File OpenFile(const char* path, bool append) {
    int fd = open(path, O_RDWR | O_CREAT | (append ? O_APPEND : 0), 0644);
    return fd;
}
bool WriteAt(File f, const void* p, size_t n, int64_t at) {
    return pwrite(f, p, n, at) == static_cast<ssize_t>(n);
}
bool Append(File f, const void* p, size_t n) { return write(f, p, n) == static_cast<ssize_t>(n); }
int64_t SizeOf(File f) { return lseek(f, 0, SEEK_END); }
bool ReadAt(File f, void* p, size_t n, int64_t at) {
    return pread(f, p, n, at) == static_cast<ssize_t>(n);
}
bool Truncate(File f, int64_t size) { return ftruncate(f, size) == 0; }
#endif

bool Bad(File f) {
#if defined(_WIN32)
    return f == nullptr;
#else
    return f < 0;
#endif
}

const char* Option(int argc, char** argv, const char* name) {
    for (int i = 2; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return nullptr;
}
bool Flag(int argc, char** argv, const char* name) {
    for (int i = 2; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool Load(VeltramApi* api) {
    char why[512];
    if (VeltramLoadBesideExecutable(api, why, sizeof why)) return true;
    std::fprintf(stderr, "plant_agent: %s\n", why);
    return false;
}

bool LinksUp(VeltramApi& api) {
    for (uint16_t net = 0; net < 2; ++net) {
        NetStatus s;
        if (api.GetNetStatus(net, &s) != 1 || s.LinkState != VELTRAM_LINK_UP) return false;
    }
    return true;
}

// ---- send --------------------------------------------------------------------

int RunSend(int argc, char** argv) {
    const char* node = Option(argc, argv, "--node");
    const char* run = Option(argc, argv, "--run");
    const char* counts = Option(argc, argv, "--counts");
    double rate = Option(argc, argv, "--rate") ? std::atof(Option(argc, argv, "--rate")) : 10;
    double msgRate =
        Option(argc, argv, "--msg-rate") ? std::atof(Option(argc, argv, "--msg-rate")) : 2;
    if (!node || !run || !counts || rate < 0 || msgRate <= 0) {
        std::fprintf(stderr, "usage: plant_agent send --node N --run K [--rate R] "
                             "[--msg-rate M] --counts FILE\n");
        return 2;
    }
    File f = OpenFile(counts, false);
    if (Bad(f)) {
        std::fprintf(stderr, "plant_agent: cannot open %s\n", counts);
        return 1;
    }
    uint64_t sent[2] = {0, 0};
    WriteAt(f, sent, sizeof sent, 0);
    VeltramApi api;
    if (!Load(&api)) return 1;
    InstallStop();

    PacketInfo info;
    std::memset(&info, 0, sizeof info);
    info.DestNode = VELTRAM_BROADCAST;
    info.SourceNode = static_cast<uint16_t>(std::atoi(node));
    info.Param1 = static_cast<uint16_t>(std::atoi(run));
    info.DataLength = kPayload;
    uint8_t payload[kPayload];

    // Messages from the start (they bring the links up); records once this
    // station's own links are up, since until then they would leave on no net.
    const uint64_t start = NowUs();
    const uint64_t msgStep = static_cast<uint64_t>(1e6 / msgRate);
    const uint64_t rtdbStep = rate > 0 ? static_cast<uint64_t>(1e6 / rate) : 0;
    uint64_t nextMsg = start, nextRtdb = 0;
    uint64_t refused = 0;
    while (!g_stop) {
        uint64_t now = NowUs();
        if (rtdbStep && nextRtdb == 0 && LinksUp(api)) nextRtdb = now;
        bool rtdbDue = nextRtdb != 0 && now >= nextRtdb;
        bool msgDue = now >= nextMsg;
        if (!rtdbDue && !msgDue) {
            uint64_t next = nextMsg;
            if (nextRtdb != 0 && nextRtdb < next) next = nextRtdb;
            if (nextRtdb == 0 && rtdbStep && now + 100000 < next) next = now + 100000;
            SleepUs(next > now ? next - now : 0);
            continue;
        }
        int k = rtdbDue ? 0 : 1;
        uint64_t stamp = NowUs();
        std::memset(payload, 0, sizeof payload);
        Put32(payload, static_cast<uint32_t>(sent[k]));
        Put32(payload + 4, static_cast<uint32_t>(stamp));
        Put16(payload + 8, info.Param1);
        Put32(payload + 10, static_cast<uint32_t>(stamp >> 32));
        Put32(payload + 14, kMark);
        Put16(payload + 18, info.SourceNode);
        PacketInfo each = info;
        each.PacketType = k == 0 ? kTypeRtdb : kTypeMsg;
        // A refused packet was not sent: the number stays for the next one.
        if (api.SendDataPacket(&each, payload) == 1) {
            ++sent[k];
            WriteAt(f, sent, sizeof sent, 0);
        } else {
            ++refused;
        }
        if (k == 0)
            nextRtdb += rtdbStep;
        else
            nextMsg += msgStep;
        // After a stall, go on at the rate instead of catching up in a burst.
        if (nextRtdb && nextRtdb + 200000 < now) nextRtdb = now;
        if (nextMsg + 200000 < now) nextMsg = now;
    }
    std::printf("sent %llu records %llu messages refused %llu\n",
                static_cast<unsigned long long>(sent[0]), static_cast<unsigned long long>(sent[1]),
                static_cast<unsigned long long>(refused));
    return 0;
}

// ---- record ------------------------------------------------------------------

struct Reader {
    uint16_t queue;
    uint8_t kind;
    unsigned size;
    unsigned pos;
};

int RunRecord(int argc, char** argv) {
    const char* out = Option(argc, argv, "--out");
    if (!out) {
        std::fprintf(stderr, "usage: plant_agent record --out FILE [--fresh]\n");
        return 2;
    }
    File f = OpenFile(out, true);
    if (Bad(f)) {
        std::fprintf(stderr, "plant_agent: cannot open %s\n", out);
        return 1;
    }
    VeltramApi api;
    if (!Load(&api)) return 1;
    InstallStop();

    Reader readers[2] = {{VELTRAM_QUEUE_RTDB, kRtdb, 0, 0}, {VELTRAM_QUEUE_MSG, kMsg, 0, 0}};
    bool placed[2] = {false, false};
    for (Reader& r : readers) {
        r.size = api.GetQueueSize(r.queue);
        if (r.size == 0) {
            std::fprintf(stderr, "plant_agent: no queue memory\n");
            return 1;
        }
    }
    // Go on after the last entry this file holds, from the end backwards; a
    // record cut short by a kill is dropped first.
    int64_t size = SizeOf(f);
    if (size > 0 && size % sizeof(Record) != 0) {
        size -= size % sizeof(Record);
        Truncate(f, size);
    }
    if (!Flag(argc, argv, "--fresh")) {
        Record r;
        for (int64_t at = size - static_cast<int64_t>(sizeof r);
             at >= 0 && !(placed[0] && placed[1]); at -= sizeof r) {
            if (!ReadAt(f, &r, sizeof r, at)) break;
            for (int i = 0; i < 2; ++i)
                if (!placed[i] && (r.kind == readers[i].kind ||
                                   (r.kind == kForeign && r.source == readers[i].kind))) {
                    readers[i].pos = (r.index + 1u) % readers[i].size;
                    placed[i] = true;
                }
        }
    }
    for (int i = 0; i < 2; ++i)
        if (!placed[i]) readers[i].pos = api.GetQueueTail(readers[i].queue) % readers[i].size;
    std::fprintf(stderr, "plant_agent: recording from rtdb %u of %u, msg %u of %u\n",
                 readers[0].pos, readers[0].size, readers[1].pos, readers[1].size);

    static Record batch[4096];
    static uint8_t data[VELTRAM_RTDB_ENTRY_SIZE];
    int32_t link[2] = {-1, -1};
    uint16_t linkResult[2] = {0xFFFF, 0xFFFF};
    uint64_t nextLinkCheck = 0, nextCounts = 0;

    unsigned maxBehind = 0;
    while (!g_stop) {
        size_t n = 0;
        uint64_t now = NowUs();
        if (now >= nextLinkCheck) {
            nextLinkCheck = now + 50000;
            NetStatus both[2];
            for (uint16_t net = 0; net < 2; ++net) {
                NetStatus& s = both[net];
                std::memset(&s, 0, sizeof s);
                uint16_t got = api.GetNetStatus(net, &s);
                if (s.LinkState != link[net] || got != linkResult[net]) {
                    link[net] = s.LinkState;
                    linkResult[net] = got;
                    Record& r = batch[n++];
                    std::memset(&r, 0, sizeof r);
                    r.sendUs = now;
                    r.counter = static_cast<uint32_t>(s.LinkState);
                    r.run = got;
                    r.source = static_cast<uint8_t>(net);
                    r.kind = kLink;
                }
            }
            if (now >= nextCounts) {
                nextCounts = now + 1000000;
                Record& r = batch[n++];
                std::memset(&r, 0, sizeof r);
                r.sendUs = now;
                r.counter = both[0].RecvCount;
                r.delayUs = both[1].RecvCount;
                r.kind = kCounts;
            }
        }
        for (Reader& rd : readers) {
            unsigned tail = api.GetQueueTail(rd.queue) % rd.size;
            unsigned behind = (tail + rd.size - rd.pos) % rd.size;
            if (behind > maxBehind) maxBehind = behind;
            while (rd.pos != tail && n < sizeof batch / sizeof batch[0]) {
                PacketInfo info;
                std::memset(&info, 0, sizeof info);
                std::memset(data, 0, sizeof data);
                uint64_t seen = NowUs();
                Record& r = batch[n];
                std::memset(&r, 0, sizeof r);
                r.index = static_cast<uint16_t>(rd.pos);
                if (api.GetQueueData(rd.queue, static_cast<uint16_t>(rd.pos), &info, data) == 1) {
                    if (info.DataLength == kPayload && Get32(data + 14) == kMark &&
                        info.SourceNode < 256) {
                        r.sendUs = Get32(data + 4) | (static_cast<uint64_t>(Get32(data + 10)) << 32);
                        r.delayUs = seen > r.sendUs ? static_cast<uint32_t>(seen - r.sendUs) : 0;
                        r.counter = Get32(data);
                        r.run = info.Param1;
                        r.source = static_cast<uint8_t>(info.SourceNode);
                        r.kind = rd.kind;
                    } else {
                        // Filed but not ours: worth knowing (a rogue datagram
                        // that passed for a packet).
                        r.sendUs = seen;
                        r.counter = info.PacketType;
                        r.run = info.SourceNode;
                        r.source = rd.kind;
                        r.kind = kForeign;
                    }
                    ++n;
                }
                rd.pos = rd.pos + 1 < rd.size ? rd.pos + 1 : 0;
            }
        }
        if (n) Append(f, batch, n * sizeof batch[0]);
        // Nothing new: sleep until the RTDB queue, which carries most,
        // moves; a message waits at most the 2 ms of the timeout.
        if (n == 0) api.WaitQueueTail(readers[0].queue, static_cast<uint16_t>(readers[0].pos), 2);
    }
    std::printf("recorder: most entries behind %u\n", maxBehind);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "send") == 0) return RunSend(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "record") == 0) return RunRecord(argc, argv);
    std::fprintf(stderr, "usage: plant_agent send|record ...\n");
    return 2;
}
