// The baseline: the same ping and flood as the library benchmark, over plain
// UDP broadcast sockets between the same two stations. Each packet is the
// same 46-byte datagram and goes out on both nets, as the library sends it;
// the receiver keeps the first copy. The sockets get the library's receive
// buffer size, so both lose packets at the same queue depth. Each direction
// has its own ports, so a station never reads back its own broadcasts: the
// baseline is the least that UDP needs for the job.
//
// With `--wire veltram` the program speaks the library's own net type 0
// packets on its ports instead (header with Magic 1576, node numbers + 200, a
// sequence number per source node): a fast native sender that floods a
// library station, whichever target that station runs, while the library
// station answers with SendDataPacket.
//
// With `--repeat-window N` as well, the echo keeps a copy only when its Seq
// is not among the last N it kept from that source: a receiver with the
// short repeat window the library once had (N = 16), for contrast with a
// library station on the same nets; the copies it lets through are the
// repeats the echo reports.
#include "netbench.h"

#include <atomic>

#include "veltram.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
typedef int socklen_t;
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/filter.h>
#endif
typedef int SOCKET;
#define INVALID_SOCKET (-1)
#define closesocket close
#endif

namespace {

using namespace netbench;

constexpr int kRecvBuffer = 32 * 1024 * 1024;   // the library's default receive buffer
constexpr int kSendBuffer = 153600;
constexpr uint16_t kMagic = 1576;
constexpr uint16_t kNodeOffset = 200;  // node numbers on the wire in net type 0

#pragma pack(push, 1)
// The library's header is Seq, Magic and then the PacketInfo fields.
struct Datagram {
    uint16_t Seq;
    uint16_t Magic;
    PacketInfo info;
    Msg body;
};
#pragma pack(pop)
static_assert(sizeof(Datagram) == 46, "datagram size");

// The last N sequence numbers kept from each source, oldest overwritten.
struct ShortRepeatWindow {
    static constexpr unsigned kMax = 64;
    unsigned size = 0;   // 0: every copy is kept
    struct Source {
        uint16_t seq[kMax];
        uint8_t used[kMax];
        unsigned next;
    } sources[128] = {};

    bool Keep(uint16_t source, uint16_t seq) {
        if (size == 0) return true;
        if (source >= 128) return false;
        Source& s = sources[source];
        for (unsigned i = 0; i < size; ++i)
            if (s.used[i] && s.seq[i] == seq) return false;
        s.seq[s.next] = seq;
        s.used[s.next] = 1;
        s.next = (s.next + 1) % size;
        return true;
    }
};

// Only the peer's datagrams reach the socket: a filter drops this station's
// own broadcasts, which come back to the port they went to, before they are
// queued (a connected socket would no longer take broadcasts at all).
bool OnlyFrom(SOCKET s, const char* address) {
    uint32_t peer = inet_addr(address);
    if (peer == INADDR_NONE) return false;
#if defined(__linux__)
    sock_filter code[] = {
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(SKF_NET_OFF + 12)},   // source address
        {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, ntohl(peer)},
        {BPF_RET | BPF_K, 0, 0, 0xFFFFFFFFu},
        {BPF_RET | BPF_K, 0, 0, 0},
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
#else
    (void)s;
    return true;
#endif
}

struct UdpTransport {
    bool libraryWire = false;  // the library's net type 0 packets, not the baseline's
    ShortRepeatWindow window;  // the library's wire only
    SOCKET sock[2] = {INVALID_SOCKET, INVALID_SOCKET};
    sockaddr_in dest[2];
    int nets = 2;
    int next = 0;  // net to read first
    uint16_t node = 0;
    uint16_t lanes[16] = {0};  // node of each sender; lane 0 is `node`
    unsigned laneCount = 1;

    bool Mine(uint16_t n) const {
        for (unsigned k = 0; k < laneCount; ++k)
            if (lanes[k] == n) return true;
        return false;
    }
    std::atomic<uint16_t> seq[16] = {};  // next Seq of each lane's node
    std::atomic<uint32_t> sendFailures{0};  // sendto calls that did not take the datagram
    std::atomic<int> lastSendError{0};
    std::atomic<uint64_t> sent{0};
    uint32_t arrived[2] = {0, 0};   // the other station's datagrams read on each net

    bool Open(const char* bcast[2], const char* peer[2], unsigned port, unsigned toPort) {
        for (int n = 0; n < nets; ++n) {
            sock[n] = socket(AF_INET, SOCK_DGRAM, 0);
            if (sock[n] == INVALID_SOCKET) return false;
            int on = 1;
            setsockopt(sock[n], SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
            setsockopt(sock[n], SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
            int size = kRecvBuffer;
#if defined(SO_RCVBUFFORCE)
            // Past the system's ceiling, as the library asks for it.
            if (setsockopt(sock[n], SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
#endif
                setsockopt(sock[n], SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
            int sendSize = kSendBuffer;
            setsockopt(sock[n], SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendSize), sizeof sendSize);
            sockaddr_in local;
            std::memset(&local, 0, sizeof local);
            local.sin_family = AF_INET;
            local.sin_port = htons(static_cast<uint16_t>(port + n));
            local.sin_addr.s_addr = htonl(INADDR_ANY);
            if (bind(sock[n], reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
#if defined(_WIN32)
            u_long nb = 1;
            ioctlsocket(sock[n], FIONBIO, &nb);
#else
            fcntl(sock[n], F_SETFL, fcntl(sock[n], F_GETFL) | O_NONBLOCK);
#endif
            std::memset(&dest[n], 0, sizeof dest[n]);
            dest[n].sin_family = AF_INET;
            dest[n].sin_port = htons(static_cast<uint16_t>(toPort + n));
            dest[n].sin_addr.s_addr = inet_addr(bcast[n]);
            if (dest[n].sin_addr.s_addr == INADDR_NONE) return false;
            if (peer[n] && !OnlyFrom(sock[n], peer[n])) return false;
        }
        return true;
    }

    void Close() {
        for (SOCKET& s : sock)
            if (s != INVALID_SOCKET) {
                closesocket(s);
                s = INVALID_SOCKET;
            }
    }

    bool Send(const Msg& m, unsigned lane = 0) {
        Datagram d;
        std::memset(&d, 0, sizeof d);
        d.Seq = seq[lane]++;
        d.Magic = kMagic;
        d.info.DestNode = VELTRAM_BROADCAST;
        d.info.SourceNode = lanes[lane];
        if (libraryWire) {
            d.info.DestNode = static_cast<uint16_t>(d.info.DestNode + kNodeOffset);
            d.info.SourceNode = static_cast<uint16_t>(d.info.SourceNode + kNodeOffset);
        }
        d.info.DataLength = kPayloadSize;
        d.info.PacketType = 17;
        d.body = m;
        bool any = false;
        for (int n = 0; n < nets; ++n) {
            if (sendto(sock[n], reinterpret_cast<const char*>(&d), sizeof d, 0,
                       reinterpret_cast<const sockaddr*>(&dest[n]), sizeof dest[n]) == sizeof d) {
                any = true;
                ++sent;
            } else {
                ++sendFailures;
#if defined(_WIN32)
                lastSendError = WSAGetLastError();
#else
                lastSendError = errno;
#endif
            }
        }
        return any;
    }

    // One datagram from the other station, if any is waiting on either net.
    // The nets take turns, as a receiver of redundant nets must read both
    // (draining one first would leave the other's buffer full and stale).
    bool TryRecv(Msg* out) {
        for (int i = 0; i < nets; ++i) {
            int n = next;
            next = (next + 1) % nets;
            for (;;) {
                Datagram d;
                int got = static_cast<int>(
                    recvfrom(sock[n], reinterpret_cast<char*>(&d), sizeof d, 0, nullptr, nullptr));
                if (got < 0) break;
                if (got != static_cast<int>(sizeof d) || d.info.DataLength != kPayloadSize) continue;
                uint16_t source = libraryWire ? static_cast<uint16_t>(d.info.SourceNode - kNodeOffset)
                                              : d.info.SourceNode;
                if (!Mine(source)) ++arrived[n];
                if (libraryWire) {
                    if (d.Magic != kMagic || d.info.PacketType != 17) continue;
                    d.info.SourceNode = static_cast<uint16_t>(d.info.SourceNode - kNodeOffset);
                    if (!Mine(d.info.SourceNode) && !window.Keep(d.info.SourceNode, d.Seq)) continue;
                }
                if (!Mine(d.info.SourceNode)) {
                    *out = d.body;
                    return true;
                }
            }
        }
        return false;
    }

    bool Recv(Msg* out, uint64_t timeoutNs) {
        const uint64_t end = NowNs() + timeoutNs;
        for (;;) {
            if (TryRecv(out)) return true;
            uint64_t now = NowNs();
            if (now >= end) return false;
            uint64_t leftUs = (end - now) / 1000 + 1;
#if defined(_WIN32)
            fd_set rd;
            FD_ZERO(&rd);
            for (int n = 0; n < nets; ++n) FD_SET(sock[n], &rd);
            timeval tv;
            tv.tv_sec = static_cast<long>(leftUs / 1000000);
            tv.tv_usec = static_cast<long>(leftUs % 1000000);
            select(0, &rd, nullptr, nullptr, &tv);
#else
            pollfd p[2];
            for (int n = 0; n < nets; ++n) {
                p[n].fd = sock[n];
                p[n].events = POLLIN;
                p[n].revents = 0;
            }
            int ms = static_cast<int>((leftUs + 999) / 1000);
            // poll() rounds to milliseconds: a short wait spins instead.
            if (leftUs < 1000) continue;
            poll(p, static_cast<nfds_t>(nets), ms);
#endif
        }
    }

    void Tick() {}

    uint32_t Backlog() { return 0; }

    uint64_t Sent() { return sent; }
    uint32_t Arrived(unsigned net) const { return net < 2 ? arrived[net] : 0; }
    // The baseline's echo reads both nets' copies; a library station files one.
    bool RepeatsExpected() const { return !libraryWire; }
    unsigned Nets() const { return static_cast<unsigned>(nets); }

    void Flush() {
        Msg m;
        while (TryRecv(&m)) {
        }
    }
};

int Usage() {
    std::fprintf(stderr,
                 "usage: netbench_udp drive|echo --node N --bcast A.B.C.D [--bcast A.B.C.D]\n"
                 "       [--port P] [--to-port Q] [--wire udp|veltram] [--senders N] [--samples K]\n"
                 "       [--no-rate] [--for SECONDS] [--min-rate R] [--max-rate R] [--tries N]\n"
                 "       [--step-seconds S] [--lane-base N] [--target NAME] [--label NAME]\n"
                 "       [--repeat-window N] [--peer A.B.C.D [--peer A.B.C.D]]\n"
                 "--wire veltram: the library's packets on its ports (default --port 3300)\n"
                 "--repeat-window N: with --wire veltram, keep a copy only when its Seq is not\n"
                 "  among the last N (1-64) kept from its source (16: the library's old window)\n"
                 "--peer: take datagrams of each net only from this address (Linux); a flooder\n"
                 "  on the library's ports then does not read its own broadcasts back\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    o.label = "udp";
    const char* bcast[2] = {nullptr, nullptr};
    const char* peer[2] = {nullptr, nullptr};
    int nb = 0, np = 0;
    unsigned port = 0, toPort = 0;
    bool libraryWire = false;
    unsigned repeatWindow = 0;
    if (!ParseRole(&o, argc, argv)) return Usage();
    for (int i = 2; i < argc; ++i) {
        const char* a = argv[i];
        if (!std::strcmp(a, "--bcast") && i + 1 < argc && nb < 2) {
            bcast[nb++] = argv[++i];
        } else if (!std::strcmp(a, "--peer") && i + 1 < argc && np < 2) {
            peer[np++] = argv[++i];
        } else if (!std::strcmp(a, "--port") && i + 1 < argc) {
            port = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (!std::strcmp(a, "--wire") && i + 1 < argc) {
            const char* w = argv[++i];
            if (!std::strcmp(w, "veltram")) libraryWire = true;
            else if (std::strcmp(w, "udp")) return Usage();
        } else if (!std::strcmp(a, "--repeat-window") && i + 1 < argc) {
            repeatWindow = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
            if (repeatWindow < 1 || repeatWindow > ShortRepeatWindow::kMax) return Usage();
        } else if (!std::strcmp(a, "--to-port") && i + 1 < argc) {
            toPort = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (!ParseCommon(&o, argc, argv, &i)) {
            return Usage();
        }
    }
    if (repeatWindow && !libraryWire) return Usage();
    if (port == 0) port = libraryWire ? 3300 : 3310;
    if (nb == 0 || o.node == 0 || port > 65534 || toPort > 65534) return Usage();
    if (toPort == 0) toPort = port;

#if defined(_WIN32)
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        std::fprintf(stderr, "WSAStartup failed\n");
        return 1;
    }
#endif
    setvbuf(stdout, nullptr, _IOLBF, 4096);
    UdpTransport t;
    t.nets = nb;
    t.node = static_cast<uint16_t>(o.node);
    t.libraryWire = libraryWire;
    t.window.size = repeatWindow;
    t.lanes[0] = t.node;
    if (!std::strcmp(o.role, "drive")) t.laneCount = o.senders;
    for (unsigned k = 1; k < t.laneCount; ++k) t.lanes[k] = static_cast<uint16_t>(o.laneBase + k);
    int rc = 1;
    if (!t.Open(bcast, peer, port, toPort)) {
        std::fprintf(stderr, "cannot open the UDP sockets on port %u\n", port);
    } else {
        rc = !std::strcmp(o.role, "drive") ? RunDriver(t, o) : RunEcho(t, o);
    }
    if (t.sendFailures != 0)
        std::fprintf(stderr, "# %u sendto calls failed, the last with error %d\n",
                     static_cast<unsigned>(t.sendFailures), static_cast<int>(t.lastSendError));
    t.Close();
#if defined(_WIN32)
    WSACleanup();
#endif
    return rc;
}
