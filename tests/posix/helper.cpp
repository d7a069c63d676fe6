// A process of the Linux tests, driven line by line on standard input.
//
//   veltram_posix_helper app LIBRARY   loads the library as an application
//                                      does (dlopen) and calls its exports
//   veltram_posix_helper peer          another computer on the test network:
//                                      its own network namespace, plain
//                                      UDP sockets, no library
//   veltram_posix_helper hold PATH r|w another user's object: makes PATH
//                                      (mode 0666) and holds a read or
//                                      write lock on it until stdin ends
//   veltram_posix_helper shm           a hostile process of the station's
//                                      group: writes, truncates and locks
//                                      the objects in /dev/shm by hand
//
// Every command gets exactly one line of answer on standard output.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "veltram.h"
#include "veltram_loader.h"

namespace {

void PrintHex(const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; i++) printf("%02x", data[i]);
}

// Hex digits into bytes; the count, or -1 for bad digits.
int ParseHex(const char* text, uint8_t* out, int capacity) {
    int n = 0;
    size_t length = strlen(text);
    if (length % 2) return -1;
    for (size_t i = 0; i < length; i += 2) {
        unsigned v;
        if (n >= capacity || sscanf(text + i, "%2x", &v) != 1) return -1;
        out[n++] = static_cast<uint8_t>(v);
    }
    return n;
}

// Two threads that fail in two ways at once, each reading its own reason
// after both have failed: "A B", A from a queue id 9, B from a net 7.
struct ReasonThreads {
    const VeltramApi* Api;
    pthread_barrier_t Failed;
    int32_t Seen[2];
};

void* ReasonThread(void* arg, int which) {
    ReasonThreads* r = static_cast<ReasonThreads*>(arg);
    NetStatus s;
    if (which == 0) r->Api->GetQueueSize(9);
    else r->Api->GetNetStatus(7, &s);
    pthread_barrier_wait(&r->Failed);
    r->Seen[which] = r->Api->GetLastReason(nullptr, 0);
    return nullptr;
}
void* ReasonThreadA(void* arg) { return ReasonThread(arg, 0); }
void* ReasonThreadB(void* arg) { return ReasonThread(arg, 1); }

int RunApp(const char* path) {
    VeltramApi x;
    char why[600];
    if (!VeltramLoad(path, &x, why, sizeof why)) {
        printf("error %s\n", why);
        return 1;
    }
    printf("ready %d\n", static_cast<int>(getpid()));
    fflush(stdout);

    char line[2048];
    while (fgets(line, sizeof line, stdin)) {
        char command[32] = "", hex[1100] = "";
        unsigned a = 0, b = 0, c = 0, d = 0, e = 0;
        sscanf(line, "%31s", command);
        if (!strcmp(command, "users")) {
            printf("%u\n", x.GetUserNumber());
        } else if (!strcmp(command, "size") && sscanf(line, "%*s %u", &a) == 1) {
            printf("%u\n", x.GetQueueSize(static_cast<uint16_t>(a)));
        } else if (!strcmp(command, "tail") && sscanf(line, "%*s %u", &a) == 1) {
            printf("%u\n", x.GetQueueTail(static_cast<uint16_t>(a)));
        } else if (!strcmp(command, "wait") && sscanf(line, "%*s %u %u %u", &a, &b, &c) == 3) {
            // WaitQueueTail: the tail it gave and the milliseconds it took.
            timespec t0{}, t1{};
            clock_gettime(CLOCK_MONOTONIC, &t0);
            unsigned tail = x.WaitQueueTail(static_cast<uint16_t>(a), static_cast<uint16_t>(b), c);
            clock_gettime(CLOCK_MONOTONIC, &t1);
            long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
            printf("%u %ld\n", tail, ms);
        } else if (!strcmp(command, "flood") && sscanf(line, "%*s %u %u %u", &a, &b, &c) == 3) {
            // `b` packets of type `c` from node `a`, 496 payload bytes that
            // all hold the low byte of the packet's Param1, its number.
            uint8_t data[496];
            unsigned sent = 0;
            for (unsigned n = 0; n < b; n++) {
                memset(data, static_cast<int>(n & 0xFF), sizeof data);
                PacketInfo info{0xFFFF, static_cast<uint16_t>(a), sizeof data,
                                static_cast<uint16_t>(c), static_cast<uint16_t>(n), 0};
                sent += x.SendDataPacket(&info, data);
            }
            printf("%u\n", sent);
        } else if (!strcmp(command, "lap") && sscanf(line, "%*s %u %u", &a, &b) == 2) {
            // Reads the entry at the tail, the next to be overwritten, for
            // `b` milliseconds: "accepted refused torn", torn being an entry
            // given as good whose payload is not its own packet's.
            timespec t0{}, now{};
            clock_gettime(CLOCK_MONOTONIC, &t0);
            unsigned long accepted = 0, refused = 0, torn = 0;
            uint8_t data[512];
            for (unsigned long reads = 0;; reads++) {
                if ((reads & 1023) == 0) {
                    clock_gettime(CLOCK_MONOTONIC, &now);
                    if ((now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000 >= b) break;
                }
                uint16_t q = static_cast<uint16_t>(a);
                PacketInfo info{};
                if (x.GetQueueData(q, x.GetQueueTail(q), &info, data) != 1) {
                    refused++;
                    continue;
                }
                if (info.DataLength == 0) continue;   // not written yet
                accepted++;
                bool whole = info.DataLength == 496;
                for (int i = 0; whole && i < 496; i++) whole = data[i] == (info.Param1 & 0xFF);
                if (!whole) torn++;
            }
            printf("%lu %lu %lu\n", accepted, refused, torn);
        } else if (!strcmp(command, "data") && sscanf(line, "%*s %u %u", &a, &b) == 2) {
            PacketInfo info{};
            uint8_t data[512] = {};
            unsigned r = x.GetQueueData(static_cast<uint16_t>(a), static_cast<uint16_t>(b), &info, data);
            printf("%u %u %u %u %u %u %u ", r, info.DestNode, info.SourceNode, info.DataLength,
                   info.PacketType, info.Param1, info.Param2);
            PrintHex(data, a == VELTRAM_QUEUE_ALARM ? VELTRAM_ALARM_RECORD_SIZE
                                                     : (info.DataLength < 500 ? info.DataLength : 500));
            printf("\n");
        } else if (!strcmp(command, "status") && sscanf(line, "%*s %u", &a) == 1) {
            NetStatus s{};
            unsigned r = x.GetNetStatus(static_cast<uint16_t>(a), &s);
            printf("%u %d %d %d %u %u ip=%.20s driver=%.30s netip=%.20s\n", r, s.Irq, s.IoAddr, s.LinkState,
                   s.RecvCount, s.SendCount, s.IpAddress, s.DriverName, s.NetIp);
        } else if (!strcmp(command, "nettype") && sscanf(line, "%*s %u", &a) == 1) {
            printf("%u\n", x.GetNetType(static_cast<uint16_t>(a)));
        } else if (!strcmp(command, "create") && sscanf(line, "%*s %u %u", &a, &b) == 2) {
            printf("%u\n", x.CreateBrdThread(static_cast<uint16_t>(a), static_cast<uint16_t>(b)));
        } else if (!strcmp(command, "delete") && sscanf(line, "%*s %u", &a) == 1) {
            printf("%u\n", x.DeleteBrdThread(static_cast<uint16_t>(a)));
        } else if (!strcmp(command, "send") &&
                   sscanf(line, "%*s %u %u %u %u %u %1099s", &a, &b, &c, &d, &e, hex) >= 5) {
            uint8_t data[512];
            int n = ParseHex(hex, data, sizeof data);
            PacketInfo info{static_cast<uint16_t>(a), static_cast<uint16_t>(b),
                            static_cast<uint16_t>(n < 0 ? 0 : n), static_cast<uint16_t>(c),
                            static_cast<uint16_t>(d), static_cast<uint16_t>(e)};
            printf("%u\n", n < 0 ? 0u : x.SendDataPacket(&info, data));
        } else if (!strcmp(command, "reason") && sscanf(line, "%*s %u", &a) == 1) {
            // GetLastReason with `a` bytes of room: "CODE [TEXT]", the text
            // "untouched" when nothing was written.
            char text[256] = "untouched";
            int32_t code = x.GetLastReason(text, static_cast<unsigned short>(a));
            printf("%d [%s]\n", static_cast<int>(code), text);
        } else if (!strcmp(command, "threads")) {
            ReasonThreads r{&x, {}, {1, 1}};
            pthread_barrier_init(&r.Failed, nullptr, 2);
            pthread_t ta, tb;
            pthread_create(&ta, nullptr, ReasonThreadA, &r);
            pthread_create(&tb, nullptr, ReasonThreadB, &r);
            pthread_join(ta, nullptr);
            pthread_join(tb, nullptr);
            pthread_barrier_destroy(&r.Failed);
            printf("%d %d\n", static_cast<int>(r.Seen[0]), static_cast<int>(r.Seen[1]));
        } else if (!strcmp(command, "counters")) {
            // GetNetCounters: "result running upseconds" and net A's guard
            // counters "wrongsender untrusted unanswered empty overlong".
            static VeltramCounters k;
            memset(&k, 0, sizeof k);
            k.Size = sizeof k;
            unsigned r = x.GetNetCounters(&k);
            const VeltramGuardCounters& g = k.Guards[0];
            printf("%u %u %u %u %u %u %u %u\n", r, k.Running, k.UpSeconds, g.WrongSender, g.Untrusted,
                   g.Unanswered, g.Empty, g.OverLong);
        } else if (!strcmp(command, "restored")) {
            // GetNetCounters: "running restored restoredwords".
            static VeltramCounters k;
            memset(&k, 0, sizeof k);
            k.Size = sizeof k;
            x.GetNetCounters(&k);
            printf("%u %u %u\n", k.Running, k.Restored, k.RestoredWords);
        } else if (!strcmp(command, "waiters") && sscanf(line, "%*s %u %u %u", &a, &b, &c) == 3) {
            // `b` threads that each wait up to `c` ms for queue `a`'s tail
            // to move, left waiting; "started" once all have begun.
            uint16_t q = static_cast<uint16_t>(a);
            uint16_t tail = x.GetQueueTail(q);
            for (unsigned n = 0; n < b; n++)
                std::thread([&x, q, tail, c] { x.WaitQueueTail(q, tail, c); }).detach();
            printf("started\n");
        } else if (!strcmp(command, "fork")) {
            // A child that leaves by exit(), as a forked worker does.
            fflush(stdout);
            pid_t child = fork();
            if (child == 0) exit(0);
            int status = -1;
            waitpid(child, &status, 0);
            printf("%d\n", status);
        } else if (!strcmp(command, "forksend") &&
                   sscanf(line, "%*s %u %u %u %u %u %1099s", &a, &b, &c, &d, &e, hex) >= 5) {
            // A forked child sends once and leaves with SendDataPacket's result.
            uint8_t data[512];
            int n = ParseHex(hex, data, sizeof data);
            PacketInfo info{static_cast<uint16_t>(a), static_cast<uint16_t>(b),
                            static_cast<uint16_t>(n < 0 ? 0 : n), static_cast<uint16_t>(c),
                            static_cast<uint16_t>(d), static_cast<uint16_t>(e)};
            fflush(stdout);
            pid_t child = fork();
            if (child == 0) exit(n < 0 ? 0 : x.SendDataPacket(&info, data));
            int status = -1;
            waitpid(child, &status, 0);
            printf("%d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        } else if (!strcmp(command, "unload")) {
            printf("%d\n", VeltramUnload(&x) ? 0 : 1);
        } else if (!strcmp(command, "exit")) {
            printf("bye\n");
            fflush(stdout);
            exit(0);   // the library's destructor runs here
        } else {
            printf("error unknown %s\n", command);
        }
        fflush(stdout);
    }
    return 0;
}

int RunPeer() {
    if (unshare(CLONE_NEWNET) != 0) {
        printf("error unshare %s\n", strerror(errno));
        return 1;
    }
    printf("ready %d\n", static_cast<int>(getpid()));
    fflush(stdout);
    int sockets[8];
    int count = 0;
    char line[2048];
    while (fgets(line, sizeof line, stdin)) {
        char command[32] = "", from[64] = "", address[64] = "", hex[1100] = "";
        unsigned port = 0, timeout = 0, which = 0;
        sscanf(line, "%31s", command);
        if (!strcmp(command, "listen") && sscanf(line, "%*s %u", &port) == 1 && count < 8) {
            // Everything for this port on any of the peer's interfaces.
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
            setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(static_cast<uint16_t>(port));
            if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
                printf("error bind %s\n", strerror(errno));
            } else {
                sockets[count] = fd;
                printf("%d\n", count++);
            }
        } else if (!strcmp(command, "recv") && sscanf(line, "%*s %u %u", &which, &timeout) == 2 &&
                   which < static_cast<unsigned>(count)) {
            // One datagram: "source port destination length hex", or "none".
            pollfd p{sockets[which], POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(timeout)) != 1) {
                printf("none\n");
            } else {
                uint8_t data[2048];
                sockaddr_in from{};
                iovec part{data, sizeof data};
                alignas(cmsghdr) char control[256];
                msghdr m{};
                m.msg_name = &from;
                m.msg_namelen = sizeof from;
                m.msg_iov = &part;
                m.msg_iovlen = 1;
                m.msg_control = control;
                m.msg_controllen = sizeof control;
                ssize_t n = recvmsg(sockets[which], &m, 0);
                char to[32] = "?";
                for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
                    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                        in_pktinfo info;
                        memcpy(&info, CMSG_DATA(c), sizeof info);
                        inet_ntop(AF_INET, &info.ipi_addr, to, sizeof to);
                    }
                char source[32];
                inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
                printf("%s %u %s %zd ", source, ntohs(from.sin_port), to, n);
                PrintHex(data, n > 0 ? static_cast<size_t>(n) : 0);
                printf("\n");
            }
        } else if (!strcmp(command, "send") &&
                   sscanf(line, "%*s %63s %63s %u %1099s", from, address, &port, hex) == 4) {
            // A datagram from one of the peer's addresses (which picks the
            // interface of a 255.255.255.255 broadcast) to an address.
            uint8_t data[1100];
            int n = ParseHex(hex, data, sizeof data);
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
            sockaddr_in own{};
            own.sin_family = AF_INET;
            inet_pton(AF_INET, from, &own.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) n = -1;
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, address, &to.sin_addr);
            ssize_t sent = n < 0 ? -1 : sendto(fd, data, static_cast<size_t>(n), 0,
                                              reinterpret_cast<sockaddr*>(&to), sizeof to);
            close(fd);
            printf("%zd\n", sent);
        } else if (!strcmp(command, "exit")) {
            printf("bye\n");
            fflush(stdout);
            return 0;
        } else {
            printf("error unknown %s\n", command);
        }
        fflush(stdout);
    }
    return 0;
}

// A word written again and again from a thread of its own, until "stop".
struct Writer {
    int Fd = -1;
    off_t Offset = 0;
    uint32_t Values[2] = {0, 0};
    unsigned PeriodUs = 0;
    bool Stamp = false;   // the current microsecond stamp, as a sender writes it
    volatile bool Stop = false;
};

void* RunWriter(void* arg) {
    Writer* w = static_cast<Writer*>(arg);
    for (uint32_t n = 0; !w->Stop; n++) {
        uint32_t v = w->Values[n & 1];
        if (w->Stamp) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            v = static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000000u +
                                      static_cast<uint64_t>(now.tv_nsec) / 1000u) | 1u;
        }
        if (pwrite(w->Fd, &v, sizeof v, w->Offset) != static_cast<ssize_t>(sizeof v)) break;
        timespec pause{0, static_cast<long>(w->PeriodUs) * 1000L};
        nanosleep(&pause, nullptr);
    }
    return nullptr;
}

// "0" or "error TEXT" for each command; objects are named as in /dev/shm.
int RunShm() {
    char line[512];
    Writer writer;
    pthread_t thread{};
    bool writing = false;
    int held = -1;
    while (fgets(line, sizeof line, stdin)) {
        char command[32] = "", name[128] = "";
        unsigned long long offset = 0, value = 0, other = 0;
        unsigned width = 0, period = 0;
        sscanf(line, "%31s %127s", command, name);
        std::string path = std::string("/dev/shm/") + name;
        int result = -1;
        if (!strcmp(command, "poke") &&
            sscanf(line, "%*s %*s %llu %u %llu", &offset, &width, &value) == 3 && width <= 8) {
            // A word of `width` bytes at `offset`.
            int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            result = fd >= 0 && pwrite(fd, &value, width, static_cast<off_t>(offset)) ==
                                    static_cast<ssize_t>(width)
                         ? 0
                         : -1;
            if (fd >= 0) close(fd);
        } else if ((!strcmp(command, "flip") &&
                    sscanf(line, "%*s %*s %llu %llu %llu %u", &offset, &value, &other, &period) == 4) ||
                   (!strcmp(command, "stamp") &&
                    sscanf(line, "%*s %*s %llu %u", &offset, &period) == 2)) {
            // A 32-bit word at `offset` set to value and other in turn (or to
            // the clock's stamp) every `period` microseconds, until "stop".
            writer.Fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            writer.Offset = static_cast<off_t>(offset);
            writer.Values[0] = static_cast<uint32_t>(value);
            writer.Values[1] = static_cast<uint32_t>(other);
            writer.PeriodUs = period;
            writer.Stamp = command[0] == 's';
            writer.Stop = false;
            result = writer.Fd >= 0 && pthread_create(&thread, nullptr, RunWriter, &writer) == 0 ? 0 : -1;
            writing = result == 0;
        } else if (!strcmp(command, "stop")) {
            writer.Stop = true;
            if (writing) pthread_join(thread, nullptr);
            writing = false;
            if (writer.Fd >= 0) close(writer.Fd);
            writer.Fd = -1;
            result = 0;
        } else if (!strcmp(command, "truncate") && sscanf(line, "%*s %*s %llu", &value) == 1) {
            int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            result = fd >= 0 && ftruncate(fd, static_cast<off_t>(value)) == 0 ? 0 : -1;
            if (fd >= 0) close(fd);
        } else if (!strcmp(command, "lock")) {
            // Holds a write lock, or a read lock where it may only read.
            struct flock lock {};
            lock.l_whence = SEEK_SET;
            held = open(path.c_str(), O_RDWR | O_CLOEXEC);
            lock.l_type = F_WRLCK;
            if (held < 0) {
                held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                lock.l_type = F_RDLCK;
            }
            result = held >= 0 && fcntl(held, F_SETLK, &lock) == 0 ? 0 : -1;
        } else if (!strcmp(command, "exit")) {
            printf("bye\n");
            return 0;
        } else {
            printf("error unknown %s\n", command);
            continue;
        }
        if (result == 0)
            printf("0\n");
        else
            printf("error %s\n", strerror(errno));
    }
    if (held >= 0) close(held);
    return 0;
}

int RunHold(const char* path, const char* type) {
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    struct flock lock {};
    lock.l_type = type[0] == 'w' ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || fchmod(fd, 0666) != 0 || fcntl(fd, F_SETLK, &lock) != 0) {
        printf("error %s\n", strerror(errno));
        return 1;
    }
    printf("ready %d\n", static_cast<int>(getpid()));
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin)) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 3 && !strcmp(argv[1], "app")) return RunApp(argv[2]);
    if (argc == 2 && !strcmp(argv[1], "peer")) return RunPeer();
    if (argc == 4 && !strcmp(argv[1], "hold")) return RunHold(argv[2], argv[3]);
    if (argc == 2 && !strcmp(argv[1], "shm")) return RunShm();
    fprintf(stderr, "usage: %s app LIBRARY | peer | hold PATH r|w | shm\n", argv[0]);
    return 2;
}
