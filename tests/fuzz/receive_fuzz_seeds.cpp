// Writes the receive fuzzer's seed corpus into a directory: valid packets
// of every type code the library knows, broadcast and addressed, in both
// net types, made by the real send path. Usage: receive_fuzz_seeds DIR
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_station.h"
#include "protocol/packet_format.h"
#include "protocol/send.h"

using namespace veltram;

namespace {

// Sends each type through one simulated station and stores the first captured datagram behind a
// control byte that FuzzStation::Run decodes. PayloadFor builds the payload, and main walks the
// mixes of net type, type, destination, size and source, at most 2 x 33 x 4 x 2 x 2 = 1056 seeds.
// The station is shared by all rounds, so its capture list is emptied before each send.
const uint16_t kTypes[] = {1,    2,    3,    4,    5,    6,    7,    17,   18,   161,  162,
                           257,  258,  273,  274,  512,  700,  767,  1576, 1577, 4097, 4098,
                           4099, 4100, 4101, 8208, 8209, 8224, 8225, 8465, 34952, 34953, 9999};

// A payload that suits the type, `big` for the longest one that fits.
std::vector<uint8_t> PayloadFor(uint16_t type, bool big) {
    const PacketTypeInfo& t = PacketTypeProps(type);
    CompactionSizes s = CompactionSize(t.Compact);
    std::vector<uint8_t> v;
    if (s.Full) {
        // Whole records only: the division rounds down, so the big payload may end short of
        // kDataLengthMax.
        size_t n = big ? kDataLengthMax / s.Full : 3;
        v.resize(n * s.Full);
    } else if (type == kTypeNetTypeSet) {
        v = {static_cast<uint8_t>(big ? 3 : 1), 0};
    } else if (type == kTypeTimeSet) {
        v.resize(18);
        // The time starts at offset 2 and fills the other 16 bytes; the first two stay zero.
        StoreSystemTime(v.data() + 2, SystemTime{2026, 1, 4, 8, 12, 30, 0, 0});
    } else if (type == kTypePingRequest) {
        // Group 3, the one Run's list answers when kPingGroup is set.
        v = {3, 0};
    } else if (type == kTypeStationRepeated) {
        const char text[] = "7# Station is repeated";
        v.assign(text, text + sizeof text);
    } else {
        v.resize(big ? kDataLengthMax : 20);
    }
    // && binds before ||, so types below 512 without records keep the bytes set above. The pattern
    // runs 1, 8, 15 and wraps at i = 37, where 260 becomes 4.
    for (size_t i = 0; i < v.size() && (s.Full || type >= 512 && type != kTypeNetTypeSet); i++)
        v[i] = static_cast<uint8_t>(i * 7 + 1);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    fuzz::FuzzStation maker;
    SharedNodeState& sh = maker.C->Shared;
    maker.W.RecordSent = true;
    int written = 0;
    for (uint16_t netType : {0, 1}) {
        for (uint16_t type : kTypes) {
            for (uint16_t dest : {0xFFFF, 5, 45, 9}) {
                for (bool big : {false, true}) {
                    for (uint16_t source : {9, 5}) {
                        sh.NetType = netType;
                        std::vector<uint8_t> payload = PayloadFor(type, big);
                        PacketInfo info{dest, source, static_cast<uint16_t>(payload.size()), type, 1,
                                        2};
                        maker.W.Sent.clear();
                        // A skipped mix does not advance `written`, so file numbers have no gaps.
                        if (SendDataPacket(&maker.P->St, &info, payload.data()) != 1 ||
                            maker.W.Sent.empty())
                            continue;
                        for (auto& s : maker.W.Sockets) s.Inbox.clear();
                        const std::vector<uint8_t>& d = maker.W.Sent.front().Bytes;
                        // The running number varies net, echo and socket path: 9 with net type 0,
                        // source 5 and no ping request gives 1 + 8 + 16 + 32 = 57.
                        uint8_t control = static_cast<uint8_t>(
                            (written % 4) | (netType ? fuzz::kNetType1 : 0) | fuzz::kRtdbMode |
                            (source == 5 && written % 2 ? fuzz::kFromSelf : 0) |
                            (written % 3 == 0 ? fuzz::kThroughSocket : 0) |
                            (type == kTypePingRequest ? fuzz::kPingGroup : 0));
                        char name[64];
                        std::snprintf(name, sizeof name, "/seed-%04d", written++);
                        FILE* f = std::fopen((dir + name).c_str(), "wb");
                        // DIR must exist already, as fopen creates no directory.
                        if (!f) {
                            std::perror(name);
                            return 1;
                        }
                        std::fputc(control, f);
                        std::fwrite(d.data(), 1, d.size(), f);
                        std::fclose(f);
                    }
                }
            }
        }
    }
    std::printf("%d seeds\n", written);
    // An empty corpus counts as failure.
    return written > 0 ? 0 : 1;
}
