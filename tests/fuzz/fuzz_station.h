// The station the receive fuzzer feeds: a started VMB station on the
// simulated platform (nets A to D), hosting nodes 5, 25, 61 and 100.
//
// An input is one control byte followed by the datagram:
//   bits 0-1  net index 0..3 (nets C and D count for A and B)
//   bit 2     the station's NetType (0 or 1)
//   bit 3     sent from this station's own address (echo) instead of another's
//   bit 4     RTDB receive mode
//   bit 5     through the socket (ReceivePacket) instead of DispatchDatagram
//   bit 6     a ping group list that answers group 3
//   bit 7     Node_Auth=require with a key (else off): the trailer's stages
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "netservice/service.h"
#include "platform/sim/sim_platform.h"
#include "protocol/receive.h"

namespace veltram::fuzz {

constexpr uint16_t kHostedNodes[] = {5, 25, 61, 100};

enum : uint8_t {
    kNetMask = 0x03,
    kNetType1 = 0x04,
    kFromSelf = 0x08,
    kRtdbMode = 0x10,
    kThroughSocket = 0x20,
    kPingGroup = 0x40,
    kAuthRequire = 0x80,
};

struct FuzzStation {
    sim::World W;
    sim::Computer* C = nullptr;
    sim::Process* P = nullptr;

    FuzzStation() {
        W.RecordSent = false;
        C = W.AddComputer();
        C->SetConfig("Node_Type", "VMB");
        C->SetConfig("Node_SingleComputer", "1");
        // Keys read at the start; each input then sets the mode itself.
        C->Secrets["data.key"] = {
            "data 1 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n", 0};
        C->SetConfig("Node_Auth", "accept");
        C->SetConfig("Node_AuthKey", "data.key");
        P = C->Load();
        CreateBrdThread(&P->St, kHostedNodes[0], 1);
        for (size_t i = 1; i < sizeof kHostedNodes / sizeof kHostedNodes[0]; i++)
            CreateBrdThread(&P->St, kHostedNodes[i], 0);
    }

    // One input. The state an input could leave for the next (net type,
    // repeat windows, local nodes) is set afresh, so each runs alike.
    void Run(const uint8_t* data, size_t size) {
        if (size == 0) return;
        uint8_t control = data[0];
        const uint8_t* datagram = data + 1;
        size_t length = size - 1;
        SharedNodeState& sh = C->Shared;
        sh.NetType = (control & kNetType1) ? 1 : 0;
        sh.RtdbReceiveMode = (control & kRtdbMode) ? 1 : 0;
        std::memset(P->State.DedupTable, 0, sizeof P->State.DedupTable);
        std::memset(sh.LocalNodeTable, 0, sizeof sh.LocalNodeTable);
        for (size_t i = 0; i < sizeof kHostedNodes / sizeof kHostedNodes[0]; i++)
            sh.LocalNodeTable[i] = kHostedNodes[i];
        sh.PingGroupCount = (control & kPingGroup) ? 2 : 0;
        sh.Auth.Mode = (control & kAuthRequire) ? kAuthRequire : kAuthOff;
        std::memset(sh.Auth.NewestRun, 0, sizeof sh.Auth.NewestRun);
        std::memset(P->State.Auth.Windows, 0, sizeof P->State.Auth.Windows);
        sh.PingGroupList[1] = 3;
        int net = control & kNetMask;
        int wire = net & 1;
        SockAddrIn from = sim::NetAddr(wire, (control & kFromSelf) ? 1 : 9, 3300);

        if (control & kThroughSocket) {
            uint16_t port = static_cast<uint16_t>(sh.BasePort + net);
            W.Inject(wire, std::vector<uint8_t>(datagram, datagram + length), from,
                     sim::NetAddr(wire, 255, port));
        } else if (length <= static_cast<size_t>(kReceiveBufferSize)) {
            uint8_t buffer[kReceiveBufferSize] = {};
            std::memcpy(buffer, datagram, length);
            DispatchDatagram(&P->St, net, buffer, static_cast<int32_t>(length), &from);
        }
        // Whatever the services sent, and the datagram itself when it went
        // through the socket.
        W.Pump(64);
        for (auto& s : W.Sockets) s.Inbox.clear();
    }
};

}  // namespace veltram::fuzz
