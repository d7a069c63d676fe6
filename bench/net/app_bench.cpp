// The applications' side of the network benchmark: what a process that
// uses the library beside the station's owner (or as the owner) pays.
//
//   netbench_app send [--own NODE] [--count N] [--target T] [--label L]
//       N packets as fast as SendDataPacket takes them (46 bytes on the wire,
//       type 17 from node 11); the time per send and the rate. With --own
//       this process starts the service itself and is its owner; without,
//       another process (`veltram station`) owns it.
//   netbench_app udp --from A --from B --to BA --to BB [--port P] [--count N] ...
//       The baseline: the same datagrams broadcast on two plain UDP sockets
//       bound to the nets' addresses, one sendto per net.
//   netbench_app udp ... --as-station 1 --port 3300
//       The baseline bound as the station binds: each net's socket on the
//       wildcard address and the station's port, tied to the net's device
//       (Linux; Windows binds the net's address, as the station does), with
//       the station's receive buffer. So this computer's own sockets get
//       each broadcast's copy, as the station's do, but never read it.
//   netbench_app pace --rate R --seconds S [--own NODE] ...
//       R packets a second for S seconds (a steady load for a receiver).
//
// Each prints one line `SEND target=T label=L count=N us_per_send=X rate=Y`.
#include "netbench.h"

#include "veltram.h"
#include "veltram_loader.h"

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <unistd.h>
#define closesocket close
#endif

namespace {

using namespace netbench;

constexpr uint16_t kRtdbType = 17;
constexpr uint16_t kSource = 11;
constexpr uint32_t kLinkWaitMs = 6000;

struct Args {
    const char* mode = "";
    const char* target = "linux";
    const char* label = "";
    unsigned own = 0;
    unsigned count = 20000;
    double rate = 0;
    double seconds = 0;
    const char* from[2] = {nullptr, nullptr};
    const char* to[2] = {nullptr, nullptr};
    unsigned port = 3320;
    bool asStation = false;
};

int Usage() {
    std::fprintf(stderr,
                 "usage: netbench_app send [--own NODE] [--count N] [--target T] [--label L]\n"
                 "       netbench_app udp --from A --from B --to BA --to BB [--port P] [--count N]\n"
                 "           [--as-station 1] ...\n"
                 "       netbench_app pace --rate R --seconds S [--own NODE] ...\n");
    return 2;
}

bool Parse(Args* a, int argc, char** argv) {
    if (argc < 2) return false;
    a->mode = argv[1];
    int from = 0, to = 0;
    for (int i = 2; i < argc; ++i) {
        const char* k = argv[i];
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        if (!std::strcmp(k, "--own")) a->own = static_cast<unsigned>(std::atoi(v));
        else if (!std::strcmp(k, "--count")) a->count = static_cast<unsigned>(std::atoi(v));
        else if (!std::strcmp(k, "--rate")) a->rate = std::atof(v);
        else if (!std::strcmp(k, "--seconds")) a->seconds = std::atof(v);
        else if (!std::strcmp(k, "--target")) a->target = v;
        else if (!std::strcmp(k, "--label")) a->label = v;
        else if (!std::strcmp(k, "--port")) a->port = static_cast<unsigned>(std::atoi(v));
        else if (!std::strcmp(k, "--as-station")) a->asStation = std::atoi(v) != 0;
        else if (!std::strcmp(k, "--from") && from < 2) a->from[from++] = v;
        else if (!std::strcmp(k, "--to") && to < 2) a->to[to++] = v;
        else return false;
    }
    return a->count > 0;
}

void Report(const Args& a, unsigned count, uint64_t ns) {
    double us = ns / 1000.0 / count;
    std::printf("SEND target=%s label=%s count=%u us_per_send=%.2f rate=%.0f\n", a.target, a.label,
                count, us, us > 0 ? 1e6 / us : 0);
}

// Sends `count` packets with `send`, flat out or at `rate` a second.
template <typename F>
uint64_t Run(unsigned count, double rate, F send) {
    uint64_t start = NowNs();
    for (unsigned i = 0; i < count; ++i) {
        if (rate > 0) {
            uint64_t due = start + static_cast<uint64_t>(i * 1e9 / rate);
            while (NowNs() < due) {
                if (due - NowNs() > 2000000) SleepUs(1000);
            }
        }
        send(i);
    }
    return NowNs() - start;
}

int RunLibrary(const Args& a) {
    VeltramApi api;
    char why[600];
    if (!VeltramLoadBesideExecutable(&api, why, sizeof why)) {
        std::fprintf(stderr, "%s\n", why);
        return 1;
    }
    if (a.own && api.CreateBrdThread(static_cast<uint16_t>(a.own), 0) == 0) {
        std::fprintf(stderr, "CreateBrdThread(%u, 0) refused\n", a.own);
        return 1;
    }
    // RTDB packets go out only on a net whose link is up: the other
    // station's keep-alives bring it up within two ticks.
    uint64_t until = NowNs() + kLinkWaitMs * 1000000ull;
    for (;;) {
        NetStatus n0, n1;
        if (api.GetNetStatus(0, &n0) == 1 && api.GetNetStatus(1, &n1) == 1 &&
            n0.LinkState == VELTRAM_LINK_UP && n1.LinkState == VELTRAM_LINK_UP)
            break;
        if (NowNs() > until) {
            std::fprintf(stderr, "the links do not come up\n");
            if (a.own) api.DeleteBrdThread(static_cast<uint16_t>(a.own));
            return 1;
        }
        SleepUs(20000);
    }
    Msg m = MakeMsg(0, 0, 0);
    unsigned refused = 0;
    unsigned count = a.rate > 0 ? static_cast<unsigned>(a.rate * a.seconds) : a.count;
    uint64_t ns = Run(count, a.rate, [&](unsigned i) {
        PacketInfo info;
        info.DestNode = VELTRAM_BROADCAST;
        info.SourceNode = kSource;
        info.DataLength = kPayloadSize;
        info.PacketType = kRtdbType;
        info.Param1 = 0;
        info.Param2 = static_cast<uint16_t>(i);
        m.seq = i;
        // Numbered as `veltram send --counter` numbers, so that the other
        // station's `veltram watch --counter` tells what it lost or filed twice.
        m.kind = i;
        if (api.SendDataPacket(&info, &m) != 1) ++refused;
    });
    if (refused) std::fprintf(stderr, "# %u sends refused\n", refused);
    Report(a, count, ns);
    if (a.own) api.DeleteBrdThread(static_cast<uint16_t>(a.own));
    return refused ? 1 : 0;
}

// Sets up socket `s` and its bind address `at` as the station's net socket
// on `address`: the receive buffer, and on Linux the wildcard address on the
// net's device; Windows binds the net's own address.
bool BindAsStation(int s, uint32_t address, unsigned port, sockaddr_in* at) {
    constexpr int kStationRecvBuffer = 32 * 1024 * 1024;   // the station's default
    int size = kStationRecvBuffer;
#if defined(SO_RCVBUFFORCE)
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
#endif
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    at->sin_port = htons(static_cast<uint16_t>(port));
#if !defined(_WIN32)
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool tied = false;
    for (ifaddrs* i = list; i && !tied; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == address)
            tied = setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, i->ifa_name,
                              static_cast<socklen_t>(std::strlen(i->ifa_name) + 1)) == 0;
    freeifaddrs(list);
    if (!tied) return false;
    at->sin_addr.s_addr = htonl(INADDR_ANY);
#else
    (void)address;
#endif
    return true;
}

int RunUdp(const Args& a) {
    if (!a.from[1] || !a.to[1]) return Usage();
#if defined(_WIN32)
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
#endif
    int s[2];
    sockaddr_in to[2];
    for (int n = 0; n < 2; ++n) {
        s[n] = static_cast<int>(socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = inet_addr(a.from[n]);
        int on = 1;
        if (s[n] >= 0 && a.asStation && !BindAsStation(s[n], at.sin_addr.s_addr, a.port + n, &at)) {
            std::fprintf(stderr, "cannot bind as the station at %s\n", a.from[n]);
            return 1;
        }
        if (s[n] < 0 ||
            setsockopt(s[n], SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) != 0 ||
            bind(s[n], reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            std::fprintf(stderr, "cannot open a socket at %s\n", a.from[n]);
            return 1;
        }
        to[n] = sockaddr_in{};
        to[n].sin_family = AF_INET;
        to[n].sin_port = htons(static_cast<uint16_t>(a.port + n));
        to[n].sin_addr.s_addr = inet_addr(a.to[n]);
    }
    uint8_t d[16 + kPayloadSize] = {};
    unsigned failed = 0;
    uint64_t ns = Run(a.count, 0, [&](unsigned i) {
        std::memcpy(d + 16, &i, sizeof i);
        for (int n = 0; n < 2; ++n)
            if (sendto(s[n], reinterpret_cast<const char*>(d), sizeof d, 0,
                       reinterpret_cast<const sockaddr*>(&to[n]), sizeof to[n]) < 0)
                ++failed;
    });
    if (failed) std::fprintf(stderr, "# %u sendto failed\n", failed);
    Report(a, a.count, ns);
    for (int n = 0; n < 2; ++n) closesocket(s[n]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    if (!Parse(&a, argc, argv)) return Usage();
    setvbuf(stdout, nullptr, _IOLBF, 4096);
    if (!std::strcmp(a.mode, "send") || !std::strcmp(a.mode, "pace")) {
        if (!std::strcmp(a.mode, "pace") && (a.rate <= 0 || a.seconds <= 0)) return Usage();
        return RunLibrary(a);
    }
    if (!std::strcmp(a.mode, "udp")) return RunUdp(a);
    return Usage();
}
