/*
 * Wraps IPv4 TCP sockets in one small set of functions with two implementations, Winsock and
 * POSIX, chosen at compile time. Sockets from TcpListen and TcpAcceptNow are non-blocking, so
 * receiving and sending return at once with a byte count, kTcpNotNow or kTcpFailed. Waiting is
 * left to TcpWait, which marks the sockets that are ready, after which the caller accepts, reads
 * or writes.
 */
#include "tcp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#if defined(_WIN32)

namespace {

// Winsock, started once for the tool's life.
bool NetUp() {
    // The outcome of the first try is kept, so a failed start is not tried again. TcpListen is the
    // one function that asks, as the others work on sockets that exist only after it succeeded.
    static int state = 0;   // 0 not tried, 1 up, -1 failed
    if (state == 0) {
        WSADATA data;
        state = WSAStartup(MAKEWORD(2, 2), &data) == 0 ? 1 : -1;
    }
    return state == 1;
}

bool MakeNonBlocking(SOCKET s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}

bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }

}  // namespace

TcpSocket TcpListen(const uint8_t address[4], uint16_t port, char* why, size_t whySize) {
    if (!NetUp()) {
        std::snprintf(why, whySize, "Winsock does not start");
        return kNoSocket;
    }
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        std::snprintf(why, whySize, "socket: error %d", WSAGetLastError());
        return kNoSocket;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port arrives in host order and is swapped here, while the address bytes are already in
    // network order and are copied as they stand: {127, 0, 0, 1} is 127.0.0.1.
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, address, 4);
    // Only this socket may take the port, as on Linux without SO_REUSEADDR.
    BOOL one = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, SOMAXCONN) != 0 ||
        !MakeNonBlocking(s)) {
        // The error is read before closesocket, which could replace it.
        std::snprintf(why, whySize, "bind or listen: error %d", WSAGetLastError());
        closesocket(s);
        return kNoSocket;
    }
    return static_cast<TcpSocket>(s);
}

TcpSocket TcpAcceptNow(TcpSocket listener) {
    SOCKET c = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    // No client waiting and a failed accept look the same to the caller: both give kNoSocket.
    if (c == INVALID_SOCKET) return kNoSocket;
    if (!MakeNonBlocking(c)) {
        closesocket(c);
        return kNoSocket;
    }
    return static_cast<TcpSocket>(c);
}

int TcpReceiveNow(TcpSocket s, char* buffer, int size) {
    int n = recv(static_cast<SOCKET>(s), buffer, size, 0);
    // For a buffer of nonzero size, 0 means that the peer has finished sending; it is passed on as
    // 0 and is distinct from kTcpNotNow.
    if (n >= 0) return n;
    return WouldBlock() ? kTcpNotNow : kTcpFailed;
}

int TcpSendNow(TcpSocket s, const char* data, int size) {
    int n = send(static_cast<SOCKET>(s), data, size, 0);
    if (n >= 0) return n;
    return WouldBlock() ? kTcpNotNow : kTcpFailed;
}

// Ends only the sending direction; the socket can still receive and must still be closed with
// TcpClose.
void TcpShutdownSend(TcpSocket s) { shutdown(static_cast<SOCKET>(s), SD_SEND); }

void TcpClose(TcpSocket s) { closesocket(static_cast<SOCKET>(s)); }

// Each socket in one set only: a socket named in two sets of one select
// can bring down Wine's server (an assertion in its poll's completion),
// and with it every socket of the prefix. A connection that fails shows
// as readable (its read then fails), or its write fails or times out.
bool TcpWait(TcpWaiting* set, int count, unsigned ms) {
    fd_set reads, writes;
    FD_ZERO(&reads);
    FD_ZERO(&writes);
    for (int i = 0; i < count && i < kTcpWaitMax; ++i) {
        SOCKET s = static_cast<SOCKET>(set[i].socket);
        // Reading wins when both are asked for, so such a socket is never reported writable in
        // that call.
        if (set[i].forRead) FD_SET(s, &reads);
        else if (set[i].forWrite) FD_SET(s, &writes);
    }
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
    timeval t{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
    // Winsock ignores the first argument. It also refuses a call in which every set is empty, so
    // at least one entry must ask for something.
    int n = select(0, &reads, &writes, nullptr, &t);
    for (int i = 0; i < count; ++i) {
        SOCKET s = static_cast<SOCKET>(set[i].socket);
        // The sets mean something only when select reports ready sockets, hence the test of n
        // first. Entries beyond kTcpWaitMax were never added and come out as not ready.
        set[i].readable = n > 0 && FD_ISSET(s, &reads);
        set[i].writable = n > 0 && FD_ISSET(s, &writes);
    }
    return n >= 0;
}

#else

TcpSocket TcpListen(const uint8_t address[4], uint16_t port, char* why, size_t whySize) {
    // Both flags are set as the socket is made, so it is non-blocking from the start and is not
    // passed on to a program started through exec.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        std::snprintf(why, whySize, "socket: %s", std::strerror(errno));
        return kNoSocket;
    }
    // A restarted exporter takes its port back at once, past TIME_WAIT.
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, address, 4);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, SOMAXCONN) != 0) {
        // errno is turned into text before close, which may change it.
        std::snprintf(why, whySize, "%s", std::strerror(errno));
        close(s);
        return kNoSocket;
    }
    return s;
}

TcpSocket TcpAcceptNow(TcpSocket listener) {
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the flags
    // are given again.
    int c = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    return c < 0 ? kNoSocket : c;
}

int TcpReceiveNow(TcpSocket s, char* buffer, int size) {
    ssize_t n = recv(static_cast<int>(s), buffer, static_cast<size_t>(size), 0);
    if (n >= 0) return static_cast<int>(n);
    // A call interrupted by a signal counts as not now, so the caller just tries again later and
    // keeps the connection.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kTcpNotNow : kTcpFailed;
}

int TcpSendNow(TcpSocket s, const char* data, int size) {
    // MSG_NOSIGNAL: a client gone is an error here, not a SIGPIPE.
    ssize_t n = send(static_cast<int>(s), data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kTcpNotNow : kTcpFailed;
}

void TcpShutdownSend(TcpSocket s) { shutdown(static_cast<int>(s), SHUT_WR); }

void TcpClose(TcpSocket s) { close(static_cast<int>(s)); }

bool TcpWait(TcpWaiting* set, int count, unsigned ms) {
    // The array is shared by all calls, so only one thread may be in this function at a time.
    static pollfd p[kTcpWaitMax];
    if (count > kTcpWaitMax) count = kTcpWaitMax;
    for (int i = 0; i < count; ++i) {
        p[i].fd = static_cast<int>(set[i].socket);
        // Unlike the select version, one entry can wait for both directions here.
        p[i].events = static_cast<short>((set[i].forRead ? POLLIN : 0) | (set[i].forWrite ? POLLOUT : 0));
        p[i].revents = 0;
    }
    int n = poll(p, static_cast<nfds_t>(count), static_cast<int>(ms));
    for (int i = 0; i < count; ++i) {
        // An error or hang-up is shown as both readable and writable, even if poll was not asked
        // for it, so that the caller's next read or write meets the failure.
        bool failed = (p[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        set[i].readable = (p[i].revents & POLLIN) != 0 || failed;
        set[i].writable = (p[i].revents & POLLOUT) != 0 || failed;
    }
    // An interrupted wait is a success with nothing ready, because revents was cleared for each
    // entry beforehand.
    return n >= 0 || errno == EINTR;
}

#endif
