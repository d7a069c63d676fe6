// The receive path of one datagram and the net type 1 encode, each beside a
// plain memcpy of the same bytes. The station is the protocol tests' rig:
// records in memory, a platform whose socket hands out one prepared
// datagram and whose send does nothing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/auth.h"
#include "protocol/packet_format.h"
#include "protocol/receive.h"
#include "protocol/send.h"
#include "protocol_rig.h"

using namespace veltram;
using veltram::test::Rig;

namespace {

uint8_t g_wire[kDatagramMax];
int32_t g_wireLength = 0;
const SockAddrIn kFrom = Rig::Address(0, 2, 3300);

// An RTDB packet (type 17) from node 9 in net type 0 with `length` bytes in all.
std::vector<uint8_t> RtdbDatagram(int32_t length) {
    std::vector<uint8_t> d(length);
    uint16_t payload = static_cast<uint16_t>(length - kHeaderSize);
    PacketInfo info{0xFFFF, 9, payload, 17, 0, 0};
    EncodeHeader(d.data(), info, 0, 0);
    for (int32_t i = kHeaderSize; i < length; i++) d[i] = static_cast<uint8_t>(i);
    return d;
}

void QuietRig(Rig& r) {
    r.Ops.SocketSendTo = [](Platform*, SocketHandle, const uint8_t*, int32_t length,
                           const SockAddrIn*) -> int32_t { return length; };
    r.Ops.SocketReceive = [](Platform*, SocketHandle, uint8_t* buffer, int32_t,
                            SockAddrIn* from) -> int32_t {
        std::memcpy(buffer, g_wire, g_wireLength);
        *from = kFrom;
        return g_wireLength;
    };
}

// Decode, own-node test, repeat test, route and queue write, from the
// datagram in the receive buffer on. A new Seq each time, as on the wire.
void BM_Dispatch(benchmark::State& state) {
    Rig r(0);
    QuietRig(r);
    std::vector<uint8_t> d = RtdbDatagram(static_cast<int32_t>(state.range(0)));
    uint8_t buffer[kReceiveBufferSize] = {};
    uint16_t seq = 0;
    for (auto _ : state) {
        std::memcpy(buffer, d.data(), d.size());
        Store16(buffer, seq++);
        DispatchDatagram(&r.St, 0, buffer, static_cast<int32_t>(d.size()), &kFrom);
        benchmark::ClobberMemory();
    }
    if (r.Tail(0) == 0 && state.iterations() % Rig::kSizes[0] != 0) state.SkipWithError("not filed");
    state.SetBytesProcessed(state.iterations() * d.size());
}

// The same through ReceivePacket: the cleared 512-byte buffer and the read.
void BM_ReceivePacket(benchmark::State& state) {
    Rig r(0);
    QuietRig(r);
    std::vector<uint8_t> d = RtdbDatagram(static_cast<int32_t>(state.range(0)));
    std::memcpy(g_wire, d.data(), d.size());
    g_wireLength = static_cast<int32_t>(d.size());
    uint16_t seq = 0;
    for (auto _ : state) {
        Store16(g_wire, seq++);
        ReceivePacket(&r.St, 0);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * d.size());
}

// Baseline: a plain copy of the datagram's bytes.
void BM_Memcpy(benchmark::State& state) {
    std::vector<uint8_t> src(state.range(0), 0x5A);
    uint8_t dst[kDatagramMax];
    for (auto _ : state) {
        benchmark::DoNotOptimize(src.data());
        std::memcpy(dst, src.data(), src.size());
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * src.size());
}

// Net type 1 encode of `range` bytes of wide records: header and compaction.
void BM_EncodeNetType1(benchmark::State& state) {
    std::vector<uint8_t> records(state.range(0));
    for (size_t i = 0; i < records.size(); i++) records[i] = static_cast<uint8_t>(i);
    uint8_t packet[kDatagramMax];
    uint16_t seq = 0;
    for (auto _ : state) {
        PacketInfo info{0xFFFF, 5, static_cast<uint16_t>(records.size()), 17, 0, 0};
        info.DataLength =
            CompactRecords(Compaction::RtdbWide, records.data(), info.DataLength, packet + 16);
        EncodeHeader(packet, info, seq++, 1);
        benchmark::DoNotOptimize(packet);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * records.size());
}

// The whole SendDataPacket in net type 1, with a send that does nothing.
void BM_SendNetType1(benchmark::State& state) {
    Rig r(1);
    QuietRig(r);
    std::vector<uint8_t> records(state.range(0));
    for (size_t i = 0; i < records.size(); i++) records[i] = static_cast<uint8_t>(i);
    for (auto _ : state) {
        PacketInfo info{0xFFFF, 5, static_cast<uint16_t>(records.size()), 17, 0, 0};
        SendDataPacket(&r.St, &info, records.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * records.size());
}

// The rig as a station of the authenticated plant (Node_Auth=require, one
// data key), its run taken: what a sealed datagram costs the two ends.
void AuthRig(Rig& r) {
    r.Config = "Node_Auth=require\nNode_AuthKey=data.key\n";
    r.ConfigExists = true;
    r.Ops.SecretFileRead = [](Platform*, const char*, char* buffer, uint32_t capacity,
                              uint32_t* exposure) -> int32_t {
        static const char kKey[] =
            "data 1 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";
        *exposure = 0;
        if (sizeof kKey - 1 > capacity) return kConfigUnusable;
        std::memcpy(buffer, kKey, sizeof kKey - 1);
        return static_cast<int32_t>(sizeof kKey - 1);
    };
    r.Ops.StateRead = [](Platform*, char*, uint32_t) -> int32_t { return kConfigMissing; };
    r.Ops.StateWrite = [](Platform*, const char*, uint32_t) -> int32_t { return 0; };
    if (StartAuth(&r.St) != 0) std::abort();
}

// The sender's part: the trailer and its MAC.
void BM_Seal(benchmark::State& state) {
    Rig r(0);
    QuietRig(r);
    AuthRig(r);
    std::vector<uint8_t> d = RtdbDatagram(static_cast<int32_t>(state.range(0)));
    uint8_t sealed[kSealedDatagramMax];
    for (auto _ : state) {
        int32_t n = SealDatagram(&r.St, d.data(), static_cast<int32_t>(d.size()), sealed, 0);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    EndAuth(&r.St);
    state.SetBytesProcessed(state.iterations() * d.size());
}

// BM_Dispatch of a sealed datagram with Node_Auth=require: the receiver's
// check of the MAC, the run and the window before everything else. Each
// datagram is sealed outside the timing (a new counter and Seq each time).
void BM_DispatchSealed(benchmark::State& state) {
    Rig r(0);
    QuietRig(r);
    AuthRig(r);
    std::vector<uint8_t> d = RtdbDatagram(static_cast<int32_t>(state.range(0)));
    // Sealed in batches outside the timing, so the pause is paid once a batch.
    constexpr int kBatch = 1024;
    std::vector<uint8_t> batch(static_cast<size_t>(kBatch) * kSealedDatagramMax);
    int32_t n = 0;
    int used = kBatch;
    uint8_t buffer[kReceiveBufferSize] = {};
    uint16_t seq = 0;
    for (auto _ : state) {
        if (used == kBatch) {
            state.PauseTiming();
            for (int i = 0; i < kBatch; i++) {
                Store16(d.data(), seq++);
                n = SealDatagram(&r.St, d.data(), static_cast<int32_t>(d.size()),
                                 &batch[static_cast<size_t>(i) * kSealedDatagramMax], 0);
            }
            used = 0;
            state.ResumeTiming();
        }
        std::memcpy(buffer, &batch[static_cast<size_t>(used++) * kSealedDatagramMax], static_cast<size_t>(n));
        DispatchDatagram(&r.St, 0, buffer, n, &kFrom);
        benchmark::ClobberMemory();
    }
    if (r.Shared.Auth.Drops[0].Accepted == 0) state.SkipWithError("not accepted");
    EndAuth(&r.St);
    state.SetBytesProcessed(state.iterations() * d.size());
}

}  // namespace

// 46 bytes: header and three wide records; 512: the largest datagram.
BENCHMARK(BM_Memcpy)->Arg(46)->Arg(512);
BENCHMARK(BM_Dispatch)->Arg(46)->Arg(512);
BENCHMARK(BM_ReceivePacket)->Arg(46)->Arg(512);
// The authenticated plant beside them: the sender's seal, the receiver's check.
BENCHMARK(BM_Seal)->Arg(46)->Arg(512);
BENCHMARK(BM_DispatchSealed)->Arg(46)->Arg(512);
// 30 bytes: three wide records; 490: the 49 records of a full entry.
BENCHMARK(BM_Memcpy)->Arg(30)->Arg(490);
BENCHMARK(BM_EncodeNetType1)->Arg(30)->Arg(490);
BENCHMARK(BM_SendNetType1)->Arg(30)->Arg(490);
