// The authenticated plant on simulated stations: the MAC against published
// vectors, key files, the trailer on the wire, what Node_Auth=require drops
// before it touches anything, replays and runs across restarts of either
// side, the control key, refused keys, and the plant's upgrade path.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "netservice/counters.h"
#include "netservice/service.h"
#include "platform/sim/sim_platform.h"
#include "protocol/auth.h"
#include "protocol/packet_format.h"
#include "protocol/send.h"
#include "queues/region.h"
#include "shared/key_file.h"
#include "shared/os.h"
#include "shared/reason.h"
#include "../vectors/hmac_sha256.h"

using namespace veltram;

namespace {

std::string KeyLine(const char* kind, int id, char fill) {
    std::string hex;
    for (int i = 0; i < kAuthKeyBytes; i++) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", static_cast<uint8_t>(fill + i));
        hex += b;
    }
    return std::string(kind) + " " + std::to_string(id) + " " + hex + "\n";
}

const char* const kDataPath = "/etc/veltram/data.key";
const char* const kControlPath = "/etc/veltram/control.key";

struct Plant {
    sim::World W;
    std::vector<sim::Computer*> Computers;
    std::vector<sim::Process*> Stations;

    // Station i hosts node i + 1, each in `modes[i]`, all with the same
    // data key (group-readable) and control key (owner only).
    explicit Plant(const std::vector<std::string>& modes) {
        for (size_t i = 0; i < modes.size(); i++) {
            sim::Computer* c = W.AddComputer();
            GiveKeys(c);
            c->SetConfig("Node_Auth", modes[i]);
            Computers.push_back(c);
            sim::Process* p = c->Load();
            EXPECT_EQ(CreateBrdThread(&p->St, Node(i), 1), 1) << "station " << i;
            Stations.push_back(p);
        }
    }

    static void GiveKeys(sim::Computer* c, std::string data = KeyLine("data", 1, 0x10),
                         std::string control = KeyLine("control", 2, 0x40)) {
        c->Secrets[kDataPath] = {data, kExposedGroup};
        c->Secrets[kControlPath] = {control, 0};
        c->SetConfig("Node_AuthKey", kDataPath);
        c->SetConfig("Node_AuthControlKey", kControlPath);
    }

    static uint16_t Node(size_t i) { return static_cast<uint16_t>(i + 1); }

    uint16_t Send(size_t from, uint16_t type, uint32_t name, uint16_t dest = 0xFFFF) {
        return SendFrom(Stations[from], from, type, name, dest);
    }

    // A message named `name` sent by process `p` of computer `from`.
    static uint16_t SendFrom(sim::Process* p, size_t from, uint16_t type, uint32_t name,
                             uint16_t dest = 0xFFFF) {
        std::vector<uint8_t> data(18, 0);
        Store32(data.data(), name);
        PacketInfo info{dest, Node(from), static_cast<uint16_t>(data.size()), type, 0, 0};
        return SendDataPacket(&p->St, &info, data.data());
    }

    // A message named `name` from an application process of computer 0
    // (node 1), beside its owner.
    void AppSend(sim::Process* app, uint32_t name) {
        EXPECT_EQ(SendFrom(app, 0, 5, name), 1);
        W.Pump();
    }

    // The names in a station's message queue, in order.
    std::vector<uint32_t> Messages(size_t at) {
        std::vector<uint32_t> out;
        veltram::Station* st = &Stations[at]->St;
        uint16_t tail = GetQueueTail(st, kQueueMsg);
        for (uint16_t i = 0; i < tail; i++) {
            PacketInfo info{};
            uint8_t data[500] = {};
            if (GetQueueData(st, kQueueMsg, i, &info, data) == 1 && info.PacketType == 5)
                out.push_back(Load32(data));
        }
        return out;
    }

    AuthCounters& Drops(size_t at, int net) { return Computers[at]->Shared.Auth.Drops[net]; }

    // The last datagram station `from` put on net `net`.
    std::vector<uint8_t> LastSent(size_t from, int net) {
        for (auto it = W.Sent.rbegin(); it != W.Sent.rend(); ++it)
            if (it->Net == net && it->From.Addr[3] == from + 1) return it->Bytes;
        return {};
    }

    void Inject(int net, const std::vector<uint8_t>& d, int fromHost) {
        W.Inject(net, d, sim::NetAddr(net, fromHost, 3300 + net), sim::NetAddr(net, 255, 3300 + net));
        W.Pump();
    }

    // Stops and starts station i's service, reading its configuration anew.
    void Restart(size_t i, const std::string& mode) {
        Computers[i]->SetConfig("Node_Auth", mode);
        EXPECT_EQ(DeleteBrdThread(&Stations[i]->St, Node(i)), 1);
        EXPECT_EQ(CreateBrdThread(&Stations[i]->St, Node(i), 1), 1)
            << (Computers[i]->Notices.empty() ? "" : Computers[i]->Notices.back());
    }

    // Ends every process of computer i (its shared record goes) and starts
    // it again: a fresh run, the state file kept.
    void Reboot(size_t i) {
        Computers[i]->Unload(Stations[i]);
        Stations[i] = Computers[i]->Load();
        EXPECT_EQ(CreateBrdThread(&Stations[i]->St, Node(i), 1), 1);
    }
};

TEST(AuthMac, GivesThePublishedVectors) {
    sim::World w;
    sim::Process* p = w.AddComputer()->Load();
    int count = 0;
    const vectors::HmacCase* cases = vectors::Rfc4231(&count);
    for (int i = 0; i < count; i++) {
        SCOPED_TRACE(cases[i].Name);
        intptr_t h = 0;
        ASSERT_EQ(OsMacOpen(&p->Os, reinterpret_cast<const uint8_t*>(cases[i].Key.data()),
                            static_cast<uint32_t>(cases[i].Key.size()), &h),
                  0);
        uint8_t mac[32];
        // Twice on one handle: the second MAC starts afresh with the key.
        for (int round = 0; round < 2; round++) {
            ASSERT_EQ(OsMacCompute(&p->Os, h, reinterpret_cast<const uint8_t*>(cases[i].Data.data()),
                                   static_cast<uint32_t>(cases[i].Data.size()), mac),
                      0);
            EXPECT_EQ(vectors::Hex(mac, 32), cases[i].Mac);
        }
        OsMacClose(&p->Os, h);
    }
}

TEST(AuthKeyFile, ReadsKeysAndNamesTheFirstBadLine) {
    struct Case {
        const char* Name;
        std::string Text;
        int32_t Result;
        int32_t Count;
    };
    std::string many;
    for (int i = 1; i <= kAuthKeysPerSet + 1; i++) many += KeyLine("data", i, 0);
    const Case cases[] = {
        {"current_and_next", "# rotation\n" + KeyLine("data", 1, 0) + "\n" + KeyLine("data", 7, 1), 0, 2},
        {"control", KeyLine("control", 255, 3), 0, 1},
        {"empty", "", 0, 0},
        {"unknown_kind", KeyLine("data", 1, 0) + KeyLine("admin", 2, 0), 2, 1},
        {"id_zero", KeyLine("data", 0, 0), 1, 0},
        {"id_too_large", KeyLine("data", 256, 0), 1, 0},
        {"same_id_twice", KeyLine("data", 4, 0) + KeyLine("control", 4, 1), 2, 1},
        {"short_key", "data 1 00ff\n", 1, 0},
        {"not_hex", "data 1 " + std::string(64, 'g') + "\n", 1, 0},
        {"extra_word", "data 1 " + std::string(64, '0') + " x\n", 1, 0},
        {"too_many", many, -1, kAuthKeysPerSet},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        KeyFileText keys;
        EXPECT_EQ(ParseKeyFile(c.Text.data(), static_cast<int32_t>(c.Text.size()), &keys), c.Result);
        if (c.Result == 0) {
            EXPECT_EQ(keys.Count, c.Count);
        }
    }
    KeyFileText keys;
    std::string text = KeyLine("control", 9, 0x20);
    ASSERT_EQ(ParseKeyFile(text.data(), static_cast<int32_t>(text.size()), &keys), 0);
    EXPECT_EQ(keys.Keys[0].Kind, kKeyControl);
    EXPECT_EQ(keys.Keys[0].Bytes[31], 0x20 + 31);
    char line[100];
    int32_t n = FormatKeyLine(line, sizeof line, keys.Keys[0]);
    EXPECT_EQ(std::string(line, static_cast<size_t>(n)), text);
}

TEST(AuthStateFile, KeepsTheRunAndTheRunsHeard) {
    StateFileText state{};
    state.Run = 4000000000u;
    state.Heard[0] = 1;
    state.Heard[127] = 77;
    state.TakenRun[127] = 77;
    state.Taken[127] = 18446744073709551615ull;
    char text[16384];
    int32_t n = FormatStateFile(text, sizeof text, state);
    ASSERT_GT(n, 0);
    StateFileText back;
    ParseStateFile(text, n, &back);
    EXPECT_EQ(back.Run, state.Run);
    EXPECT_EQ(back.Heard[0], 1u);
    EXPECT_EQ(back.Heard[127], 77u);
    EXPECT_EQ(back.Heard[5], 0u);
    EXPECT_EQ(back.TakenRun[127], 77u);
    EXPECT_EQ(back.Taken[127], 18446744073709551615ull);
    EXPECT_EQ(back.TakenRun[0], 0u);
    std::string odd = "heard 128 5\nheard 3 x\nrun\nnoise\nheard 3 9\n";
    ParseStateFile(odd.data(), static_cast<int32_t>(odd.size()), &back);
    EXPECT_EQ(back.Heard[3], 9u);
    EXPECT_EQ(back.Run, 0u);
}

TEST(AuthWire, SealedDatagramsReachRequiringStationsOnceAndOffKeepsTheWire) {
    Plant plant({"require", "require", "off", "off"});
    ASSERT_EQ(plant.Send(0, 5, 100), 1);
    ASSERT_EQ(plant.Send(2, 5, 200), 1);
    plant.W.Pump();

    std::vector<uint8_t> sealed = plant.LastSent(0, 0);
    ASSERT_EQ(sealed.size(), 16u + 18 + kTrailerSize);
    EXPECT_EQ(sealed[16 + 18], 1);               // the data key's id
    EXPECT_EQ(sealed[16 + 18 + 1], kTrailerForm);
    // Both nets carry the same bytes and counter, each with the MAC of its
    // own net: a copy carried from net A to net B is refused there.
    std::vector<uint8_t> onB = plant.LastSent(0, 1);
    ASSERT_EQ(onB.size(), sealed.size());
    const size_t macAt = 16 + 18 + kTrailerOffMac;
    EXPECT_TRUE(std::equal(sealed.begin(), sealed.begin() + macAt, onB.begin()));
    EXPECT_FALSE(std::equal(sealed.begin() + macAt, sealed.end(), onB.begin() + macAt));
    std::vector<uint8_t> plain = plant.LastSent(2, 0);
    ASSERT_EQ(plain.size(), 16u + 18);            // off: the wire of before

    // The requiring station took the sealed one once, from both nets, and
    // dropped the plain one unread.
    EXPECT_EQ(plant.Messages(1), std::vector<uint32_t>({100}));
    EXPECT_EQ(plant.Drops(1, 0).Accepted, 1u);
    EXPECT_EQ(plant.Drops(1, 1).Accepted, 1u);
    EXPECT_EQ(plant.Drops(1, 0).Plain, 1u);
    EXPECT_EQ(plant.Computers[1]->Shared.Counters.Nets[1].Repeats, 1u);
    // Off: the sealed one is dropped by its length, as the plain protocol does.
    EXPECT_EQ(plant.Messages(3), std::vector<uint32_t>({200}));
    EXPECT_EQ(plant.Computers[3]->Shared.Counters.Nets[0].Invalid, 1u);
    // Each station knows which peers sent which form, for check.
    const AuthShared& req = plant.Computers[1]->Shared.Auth;
    EXPECT_EQ(req.SealedFrom[0], 1u << 1);   // node 1
    EXPECT_EQ(req.PlainFrom[0], 1u << 3);    // node 3
    const AuthShared& off = plant.Computers[3]->Shared.Auth;
    EXPECT_EQ(off.SealedFrom[0], 1u << 1);
    // The drop is timed, for status; nothing was dropped at the off station.
    VeltramCounters c{};
    c.Size = sizeof c;
    ASSERT_EQ(GetNetCounters(&plant.Stations[1]->St, &c), 1);
    EXPECT_EQ(c.AuthDropAgeMs[0], 0);
    EXPECT_EQ(c.Auth[0].Plain, 1u);
    EXPECT_EQ(c.AuthMode, static_cast<uint32_t>(VELTRAM_AUTH_REQUIRE));
    ASSERT_EQ(GetNetCounters(&plant.Stations[3]->St, &c), 1);
    EXPECT_EQ(c.AuthDropAgeMs[0], VELTRAM_NEVER_HEARD);

    // A host on both nets relays net A's copy onto net B, from the sender's
    // net B address: a bad MAC there, so a cut net B shows.
    plant.W.Faults[1].Cut = true;
    ASSERT_EQ(plant.Send(0, 5, 101), 1);
    plant.W.Pump();
    plant.W.Faults[1].Cut = false;
    uint32_t accepted = plant.Drops(1, 1).Accepted;
    plant.Inject(1, plant.LastSent(0, 0), 1);
    EXPECT_EQ(plant.Drops(1, 1).BadMac, 1u);
    EXPECT_EQ(plant.Drops(1, 1).Accepted, accepted);
}

TEST(AuthReceive, RequireDropsEveryForgeryBeforeItTouchesAnything) {
    Plant plant({"send", "require"});
    ASSERT_EQ(plant.Send(0, 5, 1), 1);
    plant.W.Pump();
    std::vector<uint8_t> genuine = plant.LastSent(0, 0);
    ASSERT_EQ(plant.Messages(1).size(), 1u);

    struct Case {
        const char* Name;
        std::vector<uint8_t> Bytes;
        uint32_t AuthCounters::*Counter;
    };
    std::vector<uint8_t> flipped = genuine;
    flipped[16] ^= 1;
    std::vector<uint8_t> otherKey = genuine;
    otherKey[16 + 18] = 9;
    std::vector<uint8_t> plain(genuine.begin(), genuine.end() - kTrailerSize);
    plain[0] = 77;   // a new Seq, from a rogue's address
    // A later counter on the same Seq: the MAC covers the counter.
    std::vector<uint8_t> counterMoved = genuine;
    counterMoved[16 + 18 + kTrailerOffCounter] += 1;
    const Case cases[] = {
        {"replayed", genuine, &AuthCounters::Replayed},
        {"payload_changed", flipped, &AuthCounters::BadMac},
        {"key_not_held", otherKey, &AuthCounters::UnknownKey},
        {"unauthenticated", plain, &AuthCounters::Plain},
        {"counter_changed", counterMoved, &AuthCounters::BadMac},
    };
    SharedNodeState& rx = plant.Computers[1]->Shared;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        uint32_t before = plant.Drops(1, 0).*c.Counter;
        uint32_t received = rx.Counters.Sources[1].Received[0];
        plant.Inject(0, c.Bytes, 66);   // from a host that is no station
        EXPECT_EQ(plant.Drops(1, 0).*c.Counter, before + 1);
        // Nothing of the receive path saw it: no binding, no count, no entry.
        EXPECT_EQ(rx.Counters.Sources[1].Received[0], received);
        EXPECT_EQ(rx.Counters.Guards[0].WrongSender, 0u);
        EXPECT_EQ(plant.Messages(1).size(), 1u);
    }
    // The plain forgery is noted for check, but does not unsay that node 1
    // is heard authenticated: check does not blame it for the rogue's mode.
    EXPECT_EQ(rx.Auth.SealedFrom[0] & (1u << 1), 1u << 1);
    EXPECT_EQ(rx.Auth.PlainFrom[0] & (1u << 1), 1u << 1);
    // The genuine station goes on being heard.
    ASSERT_EQ(plant.Send(0, 5, 2), 1);
    plant.W.Pump();
    EXPECT_EQ(plant.Messages(1), std::vector<uint32_t>({1, 2}));
}

TEST(AuthReceive, APeerSetBackFromSendingPlainIsNoLongerNamedPlain) {
    // Below require a plain datagram is the peer's own mode: the forms follow it.
    Plant plant({"send", "accept"});
    ASSERT_EQ(plant.Send(0, 5, 1), 1);
    plant.W.Pump();
    const AuthShared& rx = plant.Computers[1]->Shared.Auth;
    EXPECT_EQ(rx.SealedFrom[0], 1u << 1);
    plant.Restart(0, "accept");
    ASSERT_EQ(plant.Send(0, 5, 2), 1);
    plant.W.Pump();
    EXPECT_EQ(rx.SealedFrom[0], 0u);
    EXPECT_EQ(rx.PlainFrom[0], 1u << 1);
    plant.Restart(0, "send");
    ASSERT_EQ(plant.Send(0, 5, 3), 1);
    plant.W.Pump();
    EXPECT_EQ(rx.SealedFrom[0], 1u << 1);
    EXPECT_EQ(rx.PlainFrom[0], 0u);
}

TEST(AuthReceive, TheNetBCopyIsTakenAfterNetAAndFeedsTheRepeatTest) {
    Plant plant({"require", "require"});
    plant.W.Faults[1].Cut = true;
    ASSERT_EQ(plant.Send(0, 5, 1), 1);
    plant.W.Faults[1].Cut = false;
    plant.W.Pump();
    std::vector<uint8_t> copyB = plant.LastSent(0, 1);
    ASSERT_FALSE(copyB.empty());
    // The copy that net B lost comes late, after net A's was filed.
    plant.Inject(1, copyB, 1);
    EXPECT_EQ(plant.Drops(1, 1).Accepted, 1u);
    EXPECT_EQ(plant.Drops(1, 1).Replayed, 0u);
    EXPECT_EQ(plant.Computers[1]->Shared.Counters.Sources[1].Received[1], 1u);
    EXPECT_EQ(plant.Messages(1), std::vector<uint32_t>({1}));
    // Once on net B is once.
    plant.Inject(1, copyB, 1);
    EXPECT_EQ(plant.Drops(1, 1).Replayed, 1u);
}

TEST(AuthReceive, CountersOutOfOrderWithinTheWindowAreTakenOnce) {
    Plant plant({"require", "require"});
    std::vector<std::vector<uint8_t>> sent;
    plant.W.Faults[0].Cut = plant.W.Faults[1].Cut = true;
    for (uint32_t i = 0; i < 40; i++) {
        ASSERT_EQ(plant.Send(0, 5, i), 1);
        sent.push_back(plant.LastSent(0, 0));
    }
    plant.W.Faults[0].Cut = plant.W.Faults[1].Cut = false;
    // Newest first, then every one again.
    for (int i = 39; i >= 0; i--) plant.Inject(0, sent[static_cast<size_t>(i)], 1);
    for (int i = 0; i < 40; i++) plant.Inject(0, sent[static_cast<size_t>(i)], 1);
    EXPECT_EQ(plant.Messages(1).size(), 40u);
    EXPECT_EQ(plant.Drops(1, 0).Accepted, 40u);
    EXPECT_EQ(plant.Drops(1, 0).Replayed, 40u);
}

TEST(AuthRuns, ARestartedStationIsHeardAtOnceAndItsOldRunNeverAgain) {
    Plant plant({"require", "require"});
    ASSERT_EQ(plant.Send(0, 5, 1), 1);
    plant.W.Pump();
    std::vector<uint8_t> recorded = plant.LastSent(0, 0);
    uint32_t firstRun = plant.Computers[0]->Shared.Auth.Run;
    ASSERT_NE(firstRun, 0u);

    // The sender starts afresh: a new, larger run, heard at once, though
    // its counter and Seq start again from 0.
    plant.W.Tick(3);
    plant.Reboot(0);
    EXPECT_GT(plant.Computers[0]->Shared.Auth.Run, firstRun);
    ASSERT_EQ(plant.Send(0, 5, 2), 1);
    plant.W.Pump();
    EXPECT_EQ(plant.Messages(1), std::vector<uint32_t>({1, 2}));

    // The recording of the earlier run: refused, now and after the
    // receiver itself has started afresh (the tick wrote what it heard).
    plant.Inject(0, recorded, 1);
    EXPECT_EQ(plant.Drops(1, 0).OldRun, 1u);
    plant.W.Tick();
    plant.Reboot(1);
    ASSERT_TRUE(plant.Messages(1).empty());       // a fresh computer: fresh queues
    plant.Inject(0, recorded, 1);
    EXPECT_EQ(plant.Drops(1, 0).OldRun, 1u);      // counted since the new start
    EXPECT_TRUE(plant.Messages(1).empty());
    // The run the sender persisted goes on growing.
    uint32_t secondRun = plant.Computers[0]->Shared.Auth.Run;
    plant.Reboot(0);
    EXPECT_GT(plant.Computers[0]->Shared.Auth.Run, secondRun);
}

// A recording of the sender's current run, made before the receiver's
// stop, is a repeat in the receiver's next process too: its stop wrote the
// counters it took to the state file. What the sender sends since is new.
TEST(AuthRuns, ARestartedReceiverTakesNoRecordingOfTheRunItHeard) {
    Plant plant({"require", "require"});
    std::vector<std::vector<uint8_t>> recorded;
    for (uint32_t i = 1; i <= 3; i++) {
        ASSERT_EQ(plant.Send(0, 5, i), 1);
        recorded.push_back(plant.LastSent(0, 0));
        plant.W.Pump();
    }
    // A clean stop, then a new process: fresh queues, the state file kept.
    EXPECT_EQ(DeleteBrdThread(&plant.Stations[1]->St, Plant::Node(1)), 1);
    EXPECT_NE(plant.Computers[1]->State.find("taken 1 "), std::string::npos)
        << plant.Computers[1]->State;
    plant.Reboot(1);
    ASSERT_TRUE(plant.Messages(1).empty());
    for (const auto& d : recorded) plant.Inject(0, d, 1);
    EXPECT_TRUE(plant.Messages(1).empty());
    EXPECT_EQ(plant.Drops(1, 0).Replayed, 3u);
    ASSERT_EQ(plant.Send(0, 5, 4), 1);
    plant.W.Pump();
    EXPECT_EQ(plant.Messages(1), std::vector<uint32_t>({4}));
    // A state file of an older version, without the counters, is read as
    // before.
    StateFileText old{};
    std::string text = "run 9\nheard 1 7\n";
    ParseStateFile(text.data(), static_cast<int32_t>(text.size()), &old);
    EXPECT_EQ(old.Heard[1], 7u);
    EXPECT_EQ(old.TakenRun[1], 0u);
}

TEST(AuthControl, OnlyTheControlKeyStepsTheClockOrTheNetType) {
    // Station 0 has no control key it may use (its file is open to the
    // group): its time sets go with the data key. Station 1 has it.
    Plant plant({"require", "require", "require"});
    plant.Computers[0]->Secrets[kControlPath].Exposure = kExposedGroup;
    plant.Restart(0, "send");
    ASSERT_NE(plant.Computers[0]->Notices.back().find("its group may read it"), std::string::npos);

    int before = plant.Computers[2]->TimeSets;
    ASSERT_EQ(plant.Send(0, kTypeTimeSet, 0), 1);
    plant.W.Pump();
    EXPECT_EQ(plant.Computers[2]->TimeSets, before);
    EXPECT_EQ(plant.Drops(2, 0).NotControl, 1u);

    ASSERT_EQ(plant.Send(1, kTypeTimeSet, 0), 1);
    plant.W.Pump();
    EXPECT_EQ(plant.Computers[2]->TimeSets, before + 1);
    EXPECT_EQ(plant.LastSent(1, 0)[16 + 18], 2);   // the control key's id

    // A net type set addressed to station 2's node, likewise (it needs a
    // link that is up).
    for (size_t i = 0; i < 3; i++) plant.Send(i, 5, 9);
    plant.W.Pump();
    plant.W.Tick();
    std::vector<uint8_t> value = {1, 0};
    PacketInfo info{3, 1, 2, kTypeNetTypeSet, 0, 0};
    ASSERT_EQ(SendDataPacket(&plant.Stations[0]->St, &info, value.data()), 1);
    plant.W.Pump();
    EXPECT_EQ(plant.Computers[2]->Shared.NetType, 0);
    EXPECT_EQ(plant.Drops(2, 0).NotControl, 2u);
}

TEST(AuthRotation, NextKeyThenRetireAndEveryProcessFollowsTheServiceStart) {
    Plant plant({"require", "require"});
    // An application beside the owner on computer 0: it reads the keys itself.
    sim::Process* app = plant.Computers[0]->Load();
    auto appSend = [&](uint32_t name) { plant.AppSend(app, name); };
    appSend(1);
    std::string current = KeyLine("data", 1, 0x10), next = KeyLine("data", 3, 0x70);
    // Step 1: the next key beside the current one, everywhere; the current
    // still signs.
    for (size_t i = 0; i < 2; i++) {
        plant.Computers[i]->Secrets[kDataPath].Text = current + next;
        plant.Restart(i, "require");
    }
    appSend(2);
    EXPECT_EQ(plant.LastSent(0, 0)[16 + 18], 1);
    // Step 2: the old key retired everywhere; the next signs, the
    // application's process too, without a restart of its own.
    for (size_t i = 0; i < 2; i++) {
        plant.Computers[i]->Secrets[kDataPath].Text = next;
        plant.Restart(i, "require");
    }
    appSend(3);
    EXPECT_EQ(plant.LastSent(0, 0)[16 + 18], 3);
    EXPECT_EQ(plant.Messages(1), std::vector<uint32_t>({1, 2, 3}));
    EXPECT_EQ(plant.Drops(1, 0).UnknownKey, 0u);
    std::vector<uint8_t> ids(plant.Computers[1]->Shared.Auth.KeyIds,
                             plant.Computers[1]->Shared.Auth.KeyIds + 2);
    EXPECT_EQ(ids, std::vector<uint8_t>({3, 2}));   // the data key, then the control key
    plant.Computers[0]->Unload(app);
}

// A rotation copied to one station at a time: next, then promote (the
// newest key first), then retire (the oldest dropped). At every step one
// station is a step ahead of the other, and each still takes all the other
// sends: what one signs with, the other holds. (Each files its own sends
// too, from their copies.)
TEST(AuthRotation, StepsCopiedOneStationAtATimeLoseNothing) {
    Plant plant({"require", "require"});
    std::string one = KeyLine("data", 1, 0x10), three = KeyLine("data", 3, 0x70);
    const std::vector<std::vector<std::string>> steps = {
        {one + three},   // next
        {three + one},   // promote
        {three},         // retire
    };
    uint32_t name = 0;
    std::vector<uint32_t> sent;
    auto both = [&]() {
        for (size_t i = 0; i < 2; i++) {
            ASSERT_EQ(plant.Send(i, 5, ++name), 1);
            sent.push_back(name);
            plant.W.Pump();
        }
    };
    both();
    for (const auto& step : steps)
        for (size_t i = 0; i < 2; i++) {
            SCOPED_TRACE(step[0] + " on station " + std::to_string(i));
            plant.Computers[i]->Secrets[kDataPath].Text = step[0];
            plant.Restart(i, "require");
            both();
        }
    EXPECT_EQ(plant.LastSent(0, 0)[16 + 18], 3);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(plant.Messages(i), sent) << "station " << i;
        EXPECT_EQ(plant.Drops(i, 0).UnknownKey, 0u);
    }
}

// The owner's tick takes a changed key file once it stood still for a tick,
// without a restart; every process of the computer signs with it from its
// next send. A refused file leaves the keys in use, and says so.
TEST(AuthRotation, AChangedFileIsTakenWithoutARestartAndARefusedOneKeepsTheKeys) {
    Plant plant({"require", "require"});
    sim::Process* app = plant.Computers[0]->Load();
    auto appSend = [&](uint32_t name) { plant.AppSend(app, name); };
    auto signer = [&](size_t from) { return plant.LastSent(from, 0)[16 + 18]; };
    auto counters = [&](size_t at) {
        VeltramCounters c{};
        c.Size = sizeof c;
        EXPECT_EQ(GetNetCounters(&plant.Stations[at]->St, &c), 1);
        return c;
    };
    appSend(1);
    std::string current = KeyLine("data", 1, 0x10), next = KeyLine("data", 3, 0x70);
    // The next key beside the current one, everywhere.
    for (size_t i = 0; i < 2; i++) plant.Computers[i]->Secrets[kDataPath].Text = current + next;
    plant.W.Tick();
    EXPECT_EQ(counters(0).AuthKeyReloads, 0u) << "a file changed this tick may still be written";
    plant.W.Tick();
    EXPECT_EQ(counters(0).AuthKeyReloads, 1u);
    EXPECT_EQ(counters(1).AuthKeyReloads, 1u);
    appSend(2);
    EXPECT_EQ(signer(0), 1);
    // The next key signs on computer 0 only: computer 1 verifies it already.
    plant.Computers[0]->Secrets[kDataPath].Text = next + current;
    plant.W.Tick(2);
    appSend(3);
    EXPECT_EQ(signer(0), 3) << "the application's process follows without a start of its own";
    EXPECT_EQ(plant.Send(0, 5, 4), 1);
    EXPECT_EQ(signer(0), 3);
    EXPECT_EQ(plant.Send(1, 5, 100), 1);
    plant.W.Pump();
    EXPECT_EQ(signer(1), 1);

    // Files computer 1 must refuse: its keys 1 and 3 stay in use.
    struct Case {
        const char* Name;
        std::function<void(sim::Computer*)> Spoil;
        const char* Said;
    };
    const Case cases[] = {
        {"bad_line", [&](sim::Computer* c) { c->Secrets[kDataPath] = {next + "data 4 zz\n", kExposedGroup}; },
         "line 2 of the key file"},
        {"readable_by_others",
         [&](sim::Computer* c) { c->Secrets[kDataPath] = {next, kExposedOthers}; }, "may be read by others"},
        {"no_data_key", [&](sim::Computer* c) { c->Secrets[kDataPath] = {"# none\n", kExposedGroup}; },
         "holds no data key"},
        {"gone", [&](sim::Computer* c) { c->Secrets.erase(kDataPath); }, "does not exist"},
        {"control_key_readable_by_the_group",
         [&](sim::Computer* c) {
             c->Secrets[kDataPath] = {current + next, kExposedGroup};
             c->Secrets[kControlPath].Exposure = kExposedGroup;
         },
         "its group may read it"},
    };
    uint32_t refusals = 0, name = 200;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        sim::Computer* c = plant.Computers[1];
        c->Secrets[kControlPath] = {KeyLine("control", 2, 0x40), 0};
        k.Spoil(c);
        plant.W.Tick(2);
        VeltramCounters got = counters(1);
        EXPECT_EQ(got.AuthKeyRefusals, ++refusals);
        EXPECT_EQ(got.AuthKeyRefusedNow, 1u);
        EXPECT_EQ(got.AuthKeyReloads, 1u);
        EXPECT_EQ(got.AuthSignData, 1);
        EXPECT_EQ(got.AuthSignControl, 2);
        ASSERT_FALSE(c->Notices.empty());
        EXPECT_NE(c->Notices.back().find(k.Said), std::string::npos) << c->Notices.back();
        EXPECT_NE(c->Notices.back().find("the keys in use are kept"), std::string::npos);
        appSend(++name);   // sealed with key 3: still verified on computer 1
        EXPECT_EQ(plant.Send(1, 5, ++name), 1);
        plant.W.Pump();
        EXPECT_EQ(signer(1), 1);
    }
    EXPECT_TRUE(plant.Computers[1]->ThreadRunning);
    // A sound file again: taken, and status is no longer degraded by it.
    plant.Computers[1]->Secrets[kDataPath] = {next, kExposedGroup};
    plant.Computers[1]->Secrets[kControlPath] = {KeyLine("control", 2, 0x40), 0};
    plant.W.Tick(2);
    EXPECT_EQ(counters(1).AuthKeyRefusedNow, 0u);
    EXPECT_EQ(counters(1).AuthKeyReloads, 2u);
    EXPECT_EQ(plant.Send(1, 5, 300), 1);
    plant.W.Pump();
    EXPECT_EQ(signer(1), 3);

    // Each name once, in order, also across every refusal and reload.
    std::vector<uint32_t> fromZero = {1, 2, 3, 4}, fromOne = {100};
    for (uint32_t n = 201; n <= name; n += 2) {
        fromZero.push_back(n);
        fromOne.push_back(n + 1);
    }
    fromOne.push_back(300);
    auto only = [](std::vector<uint32_t> got, const std::vector<uint32_t>& of) {
        std::vector<uint32_t> out;
        for (uint32_t n : got)
            if (std::find(of.begin(), of.end(), n) != of.end()) out.push_back(n);
        return out;
    };
    EXPECT_EQ(only(plant.Messages(1), fromZero), fromZero);
    EXPECT_EQ(only(plant.Messages(0), fromOne), fromOne);
    for (size_t i = 0; i < 2; i++)
        EXPECT_EQ(plant.Drops(i, 0).UnknownKey + plant.Drops(i, 0).BadMac, 0u) << "station " << i;
    plant.Computers[0]->Unload(app);
}

TEST(AuthStart, RequireWithARefusedKeyDoesNotStartAndSaysWhy) {
    struct Case {
        const char* Name;
        std::function<void(sim::Computer*)> Spoil;
        const char* Said;
    };
    const Case cases[] = {
        {"data_key_readable_by_others",
         [](sim::Computer* c) { c->Secrets[kDataPath].Exposure = kExposedOthers; },
         "may be read by others"},
        {"control_key_readable_by_the_group",
         [](sim::Computer* c) { c->Secrets[kControlPath].Exposure = kExposedGroup; },
         "its group may read it"},
        {"data_key_missing", [](sim::Computer* c) { c->Secrets.erase(kDataPath); }, "does not exist"},
        {"no_key_named", [](sim::Computer* c) { c->SetConfig("Node_AuthKey", ""); },
         "names no key file"},
        {"bad_line",
         [](sim::Computer* c) { c->Secrets[kDataPath].Text += "data 3 zz\n"; },
         "line 2 of the key file"},
        {"misspelt_mode", [](sim::Computer* c) { c->SetConfig("Node_Auth", "requir"); },
         "is not off, accept, send or require"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        sim::World w;
        sim::Computer* c = w.AddComputer();
        Plant::GiveKeys(c);
        c->SetConfig("Node_Auth", "require");
        k.Spoil(c);
        sim::Process* p = c->Load();
        EXPECT_EQ(CreateBrdThread(&p->St, 1, 1), 0);
        EXPECT_EQ(LastReason(), VELTRAM_E_AUTH_KEY);
        ASSERT_FALSE(c->Notices.empty());
        EXPECT_NE(c->Notices.back().find(k.Said), std::string::npos) << c->Notices.back();
        EXPECT_FALSE(c->ThreadRunning);
        EXPECT_EQ(c->Shared.ServiceOwner, 0u);
        EXPECT_EQ(w.OpenSocketCount(p), 0);
    }
}

TEST(AuthPlant, UpgradesStationByStationWithNothingLost) {
    const size_t n = 3;
    Plant plant({"off", "off", "off"});
    uint32_t name = 0;
    std::vector<std::vector<uint32_t>> expected(n);
    // Every station sends a few messages; each other station must have
    // filed every one of them, once, in order.
    auto round = [&](const char* step) {
        SCOPED_TRACE(step);
        for (size_t from = 0; from < n; from++)
            for (int k = 0; k < 3; k++) {
                ASSERT_EQ(plant.Send(from, 5, name), 1);
                // Its own broadcast comes back to the sender's queue too.
                for (size_t to = 0; to < n; to++) expected[to].push_back(name);
                name++;
            }
        plant.W.Pump();
        for (size_t to = 0; to < n; to++) {
            std::vector<uint32_t> got = plant.Messages(to);
            // Only what came since this station's last start counts here:
            // a restart keeps the queue, so the whole history is compared.
            EXPECT_EQ(got, expected[to]) << "station " << to;
        }
    };
    round("all off");
    const char* steps[] = {"accept", "send", "require"};
    for (const char* mode : steps)
        for (size_t i = 0; i < n; i++) {
            plant.Restart(i, mode);
            round((std::string(mode) + " at station " + std::to_string(i)).c_str());
        }
    for (size_t i = 0; i < n; i++) {
        uint32_t dropped = 0;
        for (int net = 0; net < 2; net++) {
            const AuthCounters& d = plant.Drops(i, net);
            dropped += d.Plain + d.BadMac + d.UnknownKey + d.Replayed + d.OldRun + d.NotControl;
        }
        EXPECT_EQ(dropped, 0u) << "station " << i;
    }
}

}  // namespace
