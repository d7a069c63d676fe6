// A started station in a box, for the protocol tests: its own shared and
// process records, a small queue region, both nets usable with links up,
// and a platform that records what is sent and what the clock is set to:
// the simulator's table with the operations the rig answers itself put in.
// Nothing else runs: tests call the core functions directly.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/sim/sim_platform.h"
#include "protocol/packet_format.h"
#include "queues/region.h"
#include "shared/node_state.h"
#include "veltram.h"

namespace veltram::test {

struct RigSend {
    SocketHandle Socket;
    SockAddrIn To;
    std::vector<uint8_t> Bytes;
};

struct Rig {
    static constexpr uint16_t kSizes[kQueueCount] = {32, 128, 32, 512};
    static constexpr uint32_t kEntry[kQueueCount] = {512, 68, 512, 128};

    // The simulated process behind the operations the rig leaves to the
    // simulator; it finds the rig again through Owner.
    struct RigProcess : sim::Process {
        Rig* Owner = nullptr;
    };

    SharedNodeState Shared = MakeInitialSharedNodeState();
    ProcessState Proc{};
    sim::World World;
    RigProcess SimProcess;
    PlatformOps Ops = sim::kOps;
    Platform Os{};
    Station St{};
    std::vector<uint8_t> Region;

    std::vector<RigSend> Sends;
    int OpensAt = 0, OpenAtFailures = 0, Closes = 0, SendFailures = 0;
    bool FailOpenAt = false, FailSend = false;
    int GoneSends = 0;   // that many sends fail as on a handle that is no socket
    bool LastGone = false;
    int TimeSets = 0;
    SystemTime LastTimeSet{};
    SystemTime Now{2026, 3, 2, 17, 9, 30, 15, 250};
    uint32_t Ms = 0;   // the monotonic clock; only tests move it
    std::string Config;
    bool ConfigExists = false;
    std::vector<uint8_t> NextDatagram;   // what SocketReceive hands out
    int32_t NextReceiveResult = 0;       // used when NextDatagram is empty
    SockAddrIn NextFrom{};
    void* UserData = nullptr;            // for a test's own operations

    // What steers the station, as an owner `owner` records it from the
    // shared words: in this process's own record (while it owns the
    // service) and in the computer's object that other processes read.
    void RecordSteering(uint64_t owner) {
        StationSteering& s = Proc.OwnSteering;
        s = StationSteering{};
        s.Owner = owner;
        s.BasePort = Shared.BasePort;
        for (int net = 0; net < kNetCount; net++) {
            s.State[net] = Shared.NetSockets[net].State;
            s.LocalAddr[net] = Shared.NetSockets[net].LocalAddr;
            s.BroadcastAddr[net] = Shared.NetSockets[net].BroadcastAddr;
        }
        std::memcpy(SimProcess.Host->Steering, &s, sizeof s);
        SimProcess.Host->SteeringLength = sizeof s;
    }

    explicit Rig(uint16_t netType = 0, uint16_t localNode = 5) {
        Shared.NetType = netType;
        Shared.RtdbReceiveMode = 1;
        Shared.ServiceStarted = 1;
        Shared.OwnerProcessId = 4242;
        Shared.ServiceOwner = 4242;
        Shared.LocalNodeTable[0] = localNode;
        for (int net = 0; net < kNetCount; net++) {
            NetSocket& ns = Shared.NetSockets[net];
            ns.Socket = 10 + net;
            Proc.OwnSockets[net] = ns.Socket;
            ns.State = kStateUsable;
            ns.LocalAddr = Address(net, 1, static_cast<uint16_t>(3300 + net));
            ns.BroadcastAddr = Address(net, 255, static_cast<uint16_t>(3300 + net));
            Shared.NetStatusTable[net].LinkState = kLinkUp;
        }
        Shared.ExtraSockets[0] = 12;
        Shared.ExtraSockets[1] = 13;
        Proc.OwnSockets[2] = 12;
        Proc.OwnSockets[3] = 13;
        Region.assign(QueueRegionBytes(kSizes[0], kSizes[1], kSizes[2]), 0);
        QueueRegionLayOut(&Proc, Region.data(), kSizes[0], kSizes[1], kSizes[2]);
        for (int q = 0; q < kQueueCount; q++) Shared.Queues[q].Size = kSizes[q];
        Proc.IsOwner = 1;
        Proc.ServiceClaim = Shared.ServiceOwner;
        SimProcess.Host = World.AddComputer(false);
        RecordSteering(Shared.ServiceOwner);
        SimProcess.Pid = 4242;
        SimProcess.Owner = this;
        Os = Platform{&Ops, static_cast<sim::Process*>(&SimProcess)};
        // One datagram per notification, from SocketReceive below.
        Ops.SocketReceiveMany = nullptr;
        Ops.OwnerAlive = [](Platform*, uint32_t, uint32_t) -> int32_t { return 1; };
        Ops.GetLocalTime = [](Platform* p, SystemTime* t) { *t = Self(p)->Now; };
        Ops.MonotonicMilliseconds = [](Platform* p) { return Self(p)->Ms; };
        Ops.SetLocalTime = [](Platform* p, const SystemTime* t) -> int32_t {
            Self(p)->TimeSets++;
            Self(p)->LastTimeSet = *t;
            return 1;
        };
        Ops.AppendNoticeLine = [](Platform*, const char*, uint32_t) -> int32_t { return kNoticeAppended; };
        Ops.ConfigRead = [](Platform* p, char* buffer, uint32_t capacity) -> int32_t {
            Rig* r = Self(p);
            if (!r->ConfigExists) return kConfigMissing;
            if (r->Config.size() > capacity) return kConfigUnusable;
            std::memcpy(buffer, r->Config.data(), r->Config.size());
            return static_cast<int32_t>(r->Config.size());
        };
        Ops.ConfigWrite = [](Platform* p, const char* data, uint32_t length) -> int32_t {
            Self(p)->Config.assign(data, length);
            Self(p)->ConfigExists = true;
            return 0;
        };
        Ops.SocketSendTo = [](Platform* p, SocketHandle s, const uint8_t* data, int32_t length,
                             const SockAddrIn* to) -> int32_t {
            Rig* r = Self(p);
            r->LastGone = r->GoneSends > 0;
            if (r->GoneSends > 0) {
                r->GoneSends--;
                r->SendFailures++;
                return -1;
            }
            if (r->FailSend) {
                r->SendFailures++;
                return -1;
            }
            r->Sends.push_back(RigSend{s, *to, std::vector<uint8_t>(data, data + length)});
            return length;
        };
        // Sockets of this process: 100 + the address's last byte and the
        // net (1 on net A, 2 on net B), plus 10 for each open before.
        Ops.SocketOpenAt = [](Platform* p, const SockAddrIn* local) -> SocketHandle {
            Rig* r = Self(p);
            if (r->FailOpenAt) {
                r->OpenAtFailures++;
                return kNoSocket;
            }
            int net = local->Addr[0] == 198 ? 0 : 1;
            return 100 + 10 * r->OpensAt++ + local->Addr[3] + net;
        };
        Ops.SocketGone = [](Platform* p) -> int32_t { return Self(p)->LastGone ? 1 : 0; };
        Ops.YieldThread = [](Platform*) {};
        Ops.SocketClose = [](Platform* p, SocketHandle) { Self(p)->Closes++; };
        Ops.SocketReceive = [](Platform* p, SocketHandle, uint8_t* buffer, int32_t capacity,
                              SockAddrIn* from) -> int32_t {
            Rig* r = Self(p);
            if (r->NextDatagram.empty()) return r->NextReceiveResult;
            if (static_cast<int32_t>(r->NextDatagram.size()) > capacity) {
                r->NextDatagram.clear();
                return kReceiveTooLong;
            }
            std::memcpy(buffer, r->NextDatagram.data(), r->NextDatagram.size());
            *from = r->NextFrom;
            int32_t n = static_cast<int32_t>(r->NextDatagram.size());
            r->NextDatagram.clear();
            return n;
        };
        St = Station{&Shared, &Proc, &Os};
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    static Rig* Self(Platform* p) {
        return static_cast<RigProcess*>(static_cast<sim::Process*>(p->Context))->Owner;
    }

    static SockAddrIn Address(int net, uint8_t host, uint16_t port) {
        SockAddrIn a{};
        a.Family = kAfInet;
        SetAddrPort(&a, port);
        const uint8_t prefix[2][3] = {{198, 51, 100}, {203, 0, 113}};
        std::memcpy(a.Addr, prefix[net], 3);
        a.Addr[3] = host;
        return a;
    }

    uint8_t* Entry(int queue, int index) {
        return Proc.QueueBase[queue] + static_cast<uint32_t>(index) * kEntry[queue];
    }
    uint16_t Tail(int queue) const { return Shared.Queues[queue].Tail; }
    uint32_t RecvCount(int net) const { return Shared.NetStatusTable[net].RecvCount; }
};

// A datagram as another station in net type `netType` would send it:
// header (with node offset and Magic in net type 0) and the payload as given.
inline std::vector<uint8_t> Datagram(uint16_t netType, uint16_t seq, uint16_t dest,
                                     uint16_t source, uint16_t type,
                                     const std::vector<uint8_t>& payload, uint16_t param1 = 0,
                                     uint16_t param2 = 0) {
    std::vector<uint8_t> d(kHeaderSize + payload.size());
    PacketInfo info{dest, source, static_cast<uint16_t>(payload.size()), type, param1, param2};
    EncodeHeader(d.data(), info, seq, netType);
    if (!payload.empty()) std::memcpy(d.data() + kHeaderSize, payload.data(), payload.size());
    return d;
}

// A datagram as the receive path hands it to the writers: its header
// already holds plain node numbers, and the station's net type is the
// packet's.
inline PacketView ViewOf(const Station* st, const std::vector<uint8_t>& d) {
    PacketHeader h{};
    h.DestNode = Load16(&d[kOffDestNode]);
    h.SourceNode = Load16(&d[kOffSourceNode]);
    h.DataLength = Load16(&d[kOffDataLength]);
    h.PacketType = Load16(&d[kOffPacketType]);
    return ViewPacket(d.data(), h, PacketTypeProps(h.PacketType), st->Shared->NetType);
}

inline std::vector<uint8_t> Pattern(size_t n, uint8_t start = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(start + i);
    return v;
}

inline std::vector<uint8_t> Hex(const char* text) {
    std::vector<uint8_t> out;
    int nibble = -1;
    for (const char* p = text; *p; p++) {
        int v;
        if (*p >= '0' && *p <= '9') v = *p - '0';
        else if (*p >= 'a' && *p <= 'f') v = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F') v = *p - 'A' + 10;
        else continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    return out;
}

}  // namespace veltram::test
