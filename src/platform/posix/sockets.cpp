// Datagram sockets with Winsock 1.1 semantics, and the host's addresses.
//
// Linux differs from Winsock in two ways that the core must not see:
// - A socket bound to a unicast address receives no broadcasts. A net's
//   socket is therefore bound to 0.0.0.0 at its port and tied to the
//   interface that holds the configured address (SO_BINDTODEVICE), so it
//   receives that net's broadcasts (subnet-directed and 255.255.255.255)
//   and unicasts on its port; every send names the configured address as
//   the source (IP_PKTINFO), so it stays the socket's local address.
// - A process that does not own the service sends from a socket of its own
//   bound to the net's address (SocketOpenAt, port chosen by the system),
//   which puts the same datagram on the wire from the same address to the
//   same destination; receivers look at the source address only. It is
//   connected to the destination it sends to (its net's broadcast at the
//   packet type's port), so the kernel keeps that route and each send
//   there skips the route lookup, the larger part of a send's own cost.
//
// Every socket this layer opens is kept in a fixed table, so that
// SocketClose closes only those, and an event thread never delivers an
// event for a descriptor that was closed (and perhaps reused) meanwhile.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/posix/posix_platform.h"

namespace veltram {
namespace posix {

namespace {


struct TableLock {
    explicit TableLock(Layer* layer) : L(layer) { pthread_mutex_lock(&L->SocketLock); }
    ~TableLock() { pthread_mutex_unlock(&L->SocketLock); }
    Layer* L;
};

// With the table lock held.
SocketEntry* FindSocket(Layer* layer, int fd) {
    if (fd < 0) return nullptr;
    for (SocketEntry& e : layer->Sockets)
        if (e.InUse && e.Fd == fd) return &e;
    return nullptr;
}

// Opens a datagram socket and gives it a slot; -1 when either fails.
int OpenTracked(Layer* layer, in_addr local, int ifIndex) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    TableLock lock(layer);
    SocketEntry* slot = nullptr;
    for (SocketEntry& e : layer->Sockets)
        if (!e.InUse) {
            slot = &e;
            break;
        }
    if (!slot) {
        close(fd);
        errno = EMFILE;
        return -1;
    }
    *slot = SocketEntry{1, fd, slot->Generation + 1, 0, 0, local, ifIndex, 0, {}, {}};
    return fd;
}

bool SamePeer(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_port != 0 && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// What an ICMP error that names a connected socket's datagram leaves on it
// for its next send to fail with (a broadcast has no host to send one, so
// there it is forged or bogus).
bool LeftByIcmp(int error) {
    switch (error) {
        case ECONNREFUSED: case EHOSTUNREACH: case ENETUNREACH: case EHOSTDOWN:
        case ENONET: case ENOPROTOOPT: case EPROTO:
            return true;
    }
    return false;
}

// A send on a connected socket, to its peer (message null) or elsewhere.
// One that fails with what an ICMP error left was never sent: it is sent
// again, so that such errors, whoever forged them, cost a send each and
// lose nothing. Bounded: a real fault fails each try alike.
constexpr int kConnectedSendTries = 4;

int32_t SendConnected(int socket, const uint8_t* data, int32_t length, const msghdr* message) {
    ssize_t n = -1;
    for (int tries = 0; tries < kConnectedSendTries; tries++) {
        do {
            n = message ? sendmsg(socket, message, 0) : send(socket, data, static_cast<size_t>(length), 0);
        } while (n < 0 && errno == EINTR);
        if (n >= 0 || !LeftByIcmp(errno)) break;
    }
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

sockaddr_in ToSockaddr(const SockAddrIn* a) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = a->Port;
    memcpy(&out.sin_addr, a->Addr, 4);
    return out;
}

// The interface that holds `address`: its name and index. False when no
// interface of this host has it.
bool FindInterface(in_addr address, char (&name)[IF_NAMESIZE], int* index) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
        if (reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr != address.s_addr) continue;
        // An address label ("eth0:1") names its device before the colon.
        char device[IF_NAMESIZE] = {};
        strncpy(device, i->ifa_name, IF_NAMESIZE - 1);
        if (char* colon = strchr(device, ':')) *colon = 0;
        unsigned n = if_nametoindex(device);
        if (n == 0) continue;
        memcpy(name, device, IF_NAMESIZE);
        *index = static_cast<int>(n);
        found = true;
    }
    freeifaddrs(list);
    return found;
}

// Whether the system takes `address` as one of this host's own, as bind
// does (127.0.0.2, say, is local though no interface lists it).
bool IsLocalAddress(in_addr address) {
    // Linux binds a multicast or the broadcast address as well; Windows
    // refuses both, as they are no address of this host.
    uint32_t host = ntohl(address.s_addr);
    if ((host >> 28) == 0xE || host == 0xFFFFFFFFu) return false;
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = address;
    bool local = bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(probe);
    return local;
}

// The loopback interface: its name and index.
bool FindLoopback(char (&name)[IF_NAMESIZE], int* index) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_name || !(i->ifa_flags & IFF_LOOPBACK)) continue;
        unsigned n = if_nametoindex(i->ifa_name);
        if (n == 0) continue;
        strncpy(name, i->ifa_name, IF_NAMESIZE - 1);
        name[IF_NAMESIZE - 1] = 0;
        *index = static_cast<int>(n);
        found = true;
    }
    freeifaddrs(list);
    return found;
}

// Sets a buffer size past the system's ceiling where this process may
// (the core asks for sizes above Linux's default maximum), else as asked.
int SetBufferSize(int fd, int forced, int plain, int32_t value) {
    int v = value;
    if (setsockopt(fd, SOL_SOCKET, forced, &v, sizeof v) == 0) return 0;
    return setsockopt(fd, SOL_SOCKET, plain, &v, sizeof v) == 0 ? 0 : -1;
}

// Closes a socket of the table; any other descriptor is left alone.
void CloseTracked(Layer* layer, int socket) {
    {
        TableLock lock(layer);
        SocketEntry* e = FindSocket(layer, socket);
        if (!e) return;   // not one of ours
        if (!e->Watched) {
            e->InUse = 0;
            close(socket);
            return;
        }
    }
    // A watched socket leaves the event thread's set while no event is
    // being delivered, so none for this descriptor comes after the close.
    LockDelivery(layer);
    {
        TableLock lock(layer);
        if (SocketEntry* e = FindSocket(layer, socket)) {
            WatchRemove(layer, socket);
            e->InUse = 0;
            e->Watched = 0;
            close(socket);
        }
    }
    UnlockDelivery(layer);
}

}  // namespace

int32_t NetStartup(Platform*) { return 0; }

// As the last WSACleanup of a process does, closes its sockets.
void NetCleanup(Platform* os) { CloseAllSockets(LayerOf(os)); }

SocketHandle SocketOpen(Platform* os) { return OpenTracked(LayerOf(os), in_addr{}, 0); }

int32_t SocketBind(Platform* os, SocketHandle socket, const SockAddrIn* local) {
    Layer* layer = LayerOf(os);
    in_addr address;
    memcpy(&address, local->Addr, 4);
    {
        TableLock lock(layer);
        if (!FindSocket(layer, socket)) {
            errno = EBADF;
            return -1;
        }
    }
    int ifIndex = 0;
    if (address.s_addr != htonl(INADDR_ANY)) {
        // Windows' bind refuses an address that is not this host's.
        char device[IF_NAMESIZE] = {};
        if (!FindInterface(address, device, &ifIndex)) {
            if (!IsLocalAddress(address)) {
                errno = EADDRNOTAVAIL;
                return -1;
            }
            // Local by a route only: loopback carries the 127 range; for
            // anything else the port alone keeps the nets apart.
            if ((ntohl(address.s_addr) >> 24) != 127 || !FindLoopback(device, &ifIndex)) device[0] = 0;
        }
        // Without the right to tie the socket to its interface, the port
        // alone keeps the nets apart (each net has its own).
        if (device[0])
            setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, device,
                       static_cast<socklen_t>(strlen(device) + 1));
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = local->Port;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(socket, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return -1;

    TableLock lock(layer);
    if (SocketEntry* e = FindSocket(layer, socket)) {
        e->Local = address;
        e->IfIndex = ifIndex;
    }
    return 0;
}

int32_t SocketSetOption(Platform*, SocketHandle socket, SocketOption option, int32_t value) {
    int v = value;
    switch (option) {
        case kOptBroadcast:
            return setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &v, sizeof v) == 0 ? 0 : -1;
        case kOptRecvBuffer:
            return SetBufferSize(socket, SO_RCVBUFFORCE, SO_RCVBUF, value);
        case kOptSendBuffer:
            return SetBufferSize(socket, SO_SNDBUFFORCE, SO_SNDBUF, value);
    }
    errno = EINVAL;
    return -1;
}

int32_t SocketWatch(Platform* os, SocketHandle socket, uint32_t window, int32_t net) {
    Layer* layer = LayerOf(os);
    TableLock lock(layer);
    SocketEntry* e = FindSocket(layer, socket);
    if (!e) {
        errno = EBADF;
        return -1;
    }
    uint64_t key = static_cast<uint64_t>(e->Generation) << 32 | static_cast<uint32_t>(e - layer->Sockets);
    if (!e->Watched && WatchAdd(layer, window, socket, key) != 0) return -1;
    e->Watched = 1;
    e->Net = net;
    return 0;
}

bool WatchedNet(Layer* layer, uint64_t key, SocketHandle* socket, int32_t* net) {
    uint32_t slot = static_cast<uint32_t>(key);
    TableLock lock(layer);
    if (slot >= kSocketSlots) return false;
    SocketEntry& e = layer->Sockets[slot];
    if (!e.InUse || !e.Watched || e.Generation != static_cast<uint32_t>(key >> 32)) return false;
    *socket = e.Fd;
    *net = e.Net;
    return true;
}

int32_t SocketReceive(Platform*, SocketHandle socket, uint8_t* buffer, int32_t capacity,
                      SockAddrIn* from) {
    if (capacity <= 0) return -1;
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    // MSG_TRUNC gives the datagram's real length: one longer than the
    // buffer is refused, as Winsock refuses it, and never handed on cut short.
    ssize_t n = recvfrom(socket, buffer, static_cast<size_t>(capacity), MSG_TRUNC | MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (n < 0) return -1;
    if (n > capacity) {
        errno = EMSGSIZE;
        return kReceiveTooLong;
    }
    if (from) {
        *from = SockAddrIn{};
        from->Family = kAfInet;
        from->Port = sender.sin_port;
        memcpy(from->Addr, &sender.sin_addr, 4);
    }
    return static_cast<int32_t>(n);
}

int32_t SocketReceiveMany(Platform*, SocketHandle socket, uint8_t* buffers, int32_t capacity,
                          int32_t count, int32_t* lengths, SockAddrIn* from) {
    constexpr int kMost = 64;
    if (capacity <= 0 || count <= 0) return -1;
    if (count > kMost) count = kMost;
    mmsghdr messages[kMost];
    iovec parts[kMost];
    sockaddr_in senders[kMost];
    memset(messages, 0, sizeof(mmsghdr) * static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        parts[i] = iovec{buffers + static_cast<size_t>(i) * static_cast<size_t>(capacity),
                         static_cast<size_t>(capacity)};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof senders[i];
    }
    // MSG_TRUNC as in SocketReceive: a datagram longer than its buffer is
    // known by its real length and handed on as -1, never cut short.
    int n = recvmmsg(socket, messages, static_cast<unsigned>(count), MSG_TRUNC | MSG_DONTWAIT,
                     nullptr);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    for (int i = 0; i < n; i++) {
        unsigned got = messages[i].msg_len;
        bool cut = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) || got > static_cast<unsigned>(capacity);
        lengths[i] = cut ? -1 : static_cast<int32_t>(got);
        from[i] = SockAddrIn{};
        from[i].Family = kAfInet;
        from[i].Port = senders[i].sin_port;
        memcpy(from[i].Addr, &senders[i].sin_addr, 4);
    }
    return n;
}

int32_t SocketSendTo(Platform* os, SocketHandle socket, const uint8_t* data, int32_t length,
                     const SockAddrIn* to) {
    Layer* layer = LayerOf(os);
    if (length < 0 || !to) {
        errno = EINVAL;
        return -1;
    }
    in_addr local{};
    int ifIndex = 0;
    bool connected = false;
    bool toPeer = false;
    sockaddr_in dest = ToSockaddr(to);
    {
        TableLock lock(layer);
        if (SocketEntry* e = FindSocket(layer, socket)) {
            local = e->Local;
            ifIndex = e->IfIndex;
            if (e->SendOnly) {
                // Bound to the net's address already: no source to name.
                local.s_addr = htonl(INADDR_ANY);
                // Connected at the first send, and again to follow a
                // destination that two sends in a row went to (some packet
                // types go to another port).
                bool follow = e->Peer.sin_port == 0 || (!SamePeer(e->Peer, dest) && SamePeer(e->Last, dest));
                if (follow && connect(socket, reinterpret_cast<sockaddr*>(&dest), sizeof dest) == 0)
                    e->Peer = dest;
                e->Last = dest;
                connected = e->Peer.sin_port != 0;
                toPeer = SamePeer(e->Peer, dest);
            }
        }
    }
    if (toPeer) return SendConnected(socket, data, length, nullptr);
    iovec part{const_cast<uint8_t*>(data), static_cast<size_t>(length)};
    msghdr message{};
    message.msg_name = &dest;
    message.msg_namelen = sizeof dest;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    if (local.s_addr != htonl(INADDR_ANY)) {
        // The configured address is the source, whatever the socket is bound to.
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_ifindex = ifIndex;
        info.ipi_spec_dst = local;
        memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    if (connected) return SendConnected(socket, data, length, &message);
    ssize_t n;
    do {
        n = sendmsg(socket, &message, 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t SocketGone(Platform*) { return errno == EBADF || errno == ENOTSOCK ? 1 : 0; }

void SocketClose(Platform* os, SocketHandle socket) { CloseTracked(LayerOf(os), socket); }

SocketHandle SocketOpenAt(Platform* os, const SockAddrIn* local) {
    if (!local) return kNoSocket;
    Layer* layer = LayerOf(os);
    in_addr address;
    memcpy(&address, local->Addr, 4);
    int fd = OpenTracked(layer, address, 0);
    if (fd < 0) return kNoSocket;
    int on = 1;
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_port = 0;
    own.sin_addr = address;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
        CloseTracked(layer, fd);
        return kNoSocket;
    }
    TableLock lock(layer);
    if (SocketEntry* e = FindSocket(layer, fd)) e->SendOnly = 1;
    return fd;
}

void CloseAllSockets(Layer* layer) {
    for (int i = 0; i < kSocketSlots; i++) {
        int fd;
        {
            TableLock lock(layer);
            fd = layer->Sockets[i].InUse ? layer->Sockets[i].Fd : -1;
        }
        if (fd >= 0) CloseTracked(layer, fd);
    }
}

}  // namespace posix
}  // namespace veltram
