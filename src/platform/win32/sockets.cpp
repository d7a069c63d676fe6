// Datagram sockets (Winsock 2) and the host's addresses.
#include <cstring>

#include "platform/win32/win32_platform.h"

namespace veltram {
namespace win32 {

int32_t NetStartup(Platform*) {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
}

void NetCleanup(Platform*) { WSACleanup(); }

SocketHandle SocketOpen(Platform*) { return FromSocket(socket(AF_INET, SOCK_DGRAM, 0)); }

// Bound to the net's own address. Windows delivers the net's broadcasts to
// such a socket; so does Wine on a real interface (it binds to the wildcard
// address on that interface underneath), though not on loopback.
int32_t SocketBind(Platform*, SocketHandle s, const SockAddrIn* local) {
    return bind(ToSocket(s), reinterpret_cast<const sockaddr*>(local), sizeof(sockaddr_in)) == 0 ? 0 : -1;
}

int32_t SocketSetOption(Platform*, SocketHandle s, SocketOption option, int32_t value) {
    int name;
    switch (option) {
        case kOptBroadcast: name = SO_BROADCAST; break;
        case kOptRecvBuffer: name = SO_RCVBUF; break;
        case kOptSendBuffer: name = SO_SNDBUF; break;
        default: return -1;
    }
    return setsockopt(ToSocket(s), SOL_SOCKET, name, reinterpret_cast<const char*>(&value), sizeof value) == 0
               ? 0
               : -1;
}

// The socket is recorded before its events start, so the first one finds
// it. An event still set from a socket watched earlier on the net only
// makes the service thread ask the socket watched now, which answers for
// itself.
int32_t SocketWatch(Platform* os, SocketHandle s, uint32_t window, int32_t net) {
    if (net < 0 || net >= kWatchedNets || window == 0) return -1;
    Layer* layer = LayerOf(os);
    HANDLE event = __atomic_load_n(&layer->NetEvents[net], __ATOMIC_ACQUIRE);
    if (!event) return -1;
    __atomic_store_n(&layer->Watched[net], static_cast<uint32_t>(ToSocket(s)), __ATOMIC_RELEASE);
    if (WSAEventSelect(ToSocket(s), event, FD_READ | FD_CLOSE) != 0) {
        __atomic_store_n(&layer->Watched[net], static_cast<uint32_t>(INVALID_SOCKET), __ATOMIC_RELEASE);
        return -1;
    }
    return 0;
}

SOCKET WatchedSocket(Layer* layer, int32_t net) {
    return static_cast<SOCKET>(__atomic_load_n(&layer->Watched[net], __ATOMIC_ACQUIRE));
}

// A datagram longer than the buffer fails with WSAEMSGSIZE: kReceiveTooLong,
// never a truncated packet.
int32_t SocketReceive(Platform*, SocketHandle s, uint8_t* buffer, int32_t capacity, SockAddrIn* from) {
    sockaddr_in peer{};
    int peerLength = sizeof peer;
    int n = recvfrom(ToSocket(s), reinterpret_cast<char*>(buffer), capacity, 0,
                     reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (n == SOCKET_ERROR) return WSAGetLastError() == WSAEMSGSIZE ? kReceiveTooLong : -1;
    if (from) std::memcpy(from, &peer, sizeof peer);
    return n;
}

// WSAEventSelect makes a socket non-blocking, so a full send buffer (or two
// threads sending at once) answers WSAEWOULDBLOCK: that is back-pressure,
// not a failed send. Wait for room a bounded while, as a blocking send would.
namespace {

constexpr int kSendRoomWaits = 20;
constexpr long kSendRoomWaitUs = 10000;

}  // namespace

int32_t SocketSendTo(Platform*, SocketHandle s, const uint8_t* data, int32_t length, const SockAddrIn* to) {
    SOCKET sock = ToSocket(s);
    for (int attempt = 0;; attempt++) {
        int n = sendto(sock, reinterpret_cast<const char*>(data), length, 0,
                       reinterpret_cast<const sockaddr*>(to), sizeof(sockaddr_in));
        if (n != SOCKET_ERROR) return n;
        if (WSAGetLastError() != WSAEWOULDBLOCK || attempt == kSendRoomWaits) return -1;
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(sock, &writable);
        timeval wait = {0, kSendRoomWaitUs};
        // Another thread may take the room that select saw: then yield a
        // little before the next try.
        if (select(0, nullptr, &writable, nullptr, &wait) > 0 && attempt > 0) ::Sleep(1);
    }
}

int32_t SocketGone(Platform*) {
    int error = WSAGetLastError();
    return error == WSAENOTSOCK || error == WSAEBADF ? 1 : 0;
}

// Unwatched first, so that the service thread asks no socket that the
// handle value may name once it is closed.
void SocketClose(Platform* os, SocketHandle s) {
    if (s == kNoSocket) return;
    for (uint32_t& slot : LayerOf(os)->Watched) {
        uint32_t word = static_cast<uint32_t>(ToSocket(s));
        __atomic_compare_exchange_n(&slot, &word, static_cast<uint32_t>(INVALID_SOCKET), false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }
    closesocket(ToSocket(s));
}

// The port is left to the stack (receivers look only at the address). Not
// inherited: a child started meanwhile keeps neither the socket nor its port.
SocketHandle SocketOpenAt(Platform*, const SockAddrIn* local) {
    if (!local) return kNoSocket;
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return kNoSocket;
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    sockaddr_in at;
    std::memcpy(&at, local, sizeof at);
    at.sin_port = 0;
    BOOL on = TRUE;
    if (bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        closesocket(s);
        return kNoSocket;
    }
    return FromSocket(s);
}

}  // namespace win32
}  // namespace veltram
