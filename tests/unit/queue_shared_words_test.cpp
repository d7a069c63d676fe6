// The queues against what another process may do to the shared words: an
// entry overwritten while it is copied, and a Size, Tail or DataLength that
// no writer of this library stored. Under AddressSanitizer, any access
// outside the region is a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/sim/sim_platform.h"
#include "protocol_rig.h"
#include "queues/region.h"
#include "queues/writers.h"

using namespace veltram;

namespace {

struct SharedWordsFixture : ::testing::Test {
    sim::World w;
    sim::Computer* c = w.AddComputer();
    sim::Process* reader = c->Load();
    sim::Process* owner = c->Load();

    // A PTP packet whose 496 payload bytes all hold the low byte of Param1.
    static std::vector<uint8_t> Stamped(uint16_t n) {
        return test::Datagram(1, 0, 7, 9, 1, std::vector<uint8_t>(496, static_cast<uint8_t>(n)), n);
    }
    void FilePtp(uint16_t n) {
        std::vector<uint8_t> d = Stamped(n);
        WritePtpEntry(&owner->St, test::ViewOf(&owner->St, d));
    }
    void FileMsg() {
        std::vector<uint8_t> d = test::Datagram(1, 0, 0xFFFF, 9, 512, test::Pattern(4));
        WriteMsgEntry(&owner->St, test::ViewOf(&owner->St, d));
    }
    QueueDesc& Desc(uint16_t q) { return c->Shared.Queues[q]; }
};

TEST_F(SharedWordsFixture, AnEntryBeingWrittenIsRefused) {
    FilePtp(3);
    PacketInfo info{};
    uint8_t data[500];
    ASSERT_EQ(GetQueueData(&reader->St, kQueuePtp, 0, &info, data), 1);
    uint32_t* generation = reader->State.QueueGenerations[kQueuePtp];
    EXPECT_EQ(generation[0], 2u) << "odd while filled, even once complete";
    generation[0] = 3;   // as the writer leaves it while it fills the entry
    EXPECT_EQ(GetQueueData(&reader->St, kQueuePtp, 0, &info, data), 0);
    // The writer that fills it next starts from the odd word and ends even.
    Desc(kQueuePtp).Tail = 0;
    FilePtp(4);
    EXPECT_EQ(generation[0], 4u);
    EXPECT_EQ(GetQueueData(&reader->St, kQueuePtp, 0, &info, data), 1);
    EXPECT_EQ(info.Param1, 4);
}

// One thread files as fast as it can into the 64-entry ring, another reads
// the entry at the tail, which is the next to be overwritten: no entry it
// accepts may mix two packets.
TEST_F(SharedWordsFixture, ALappingReaderGetsNoTornEntry) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint32_t n = 0; n < 300000; n++) FilePtp(static_cast<uint16_t>(n));
        done = true;
    });
    long accepted = 0, refused = 0, torn = 0;
    PacketInfo info{};
    uint8_t data[500];
    for (long reads = 0; !done && reads < 50000000; reads++) {
        uint16_t at = GetQueueTail(&reader->St, kQueuePtp);
        if (GetQueueData(&reader->St, kQueuePtp, at, &info, data) != 1) {
            refused++;
            continue;
        }
        uint8_t want = static_cast<uint8_t>(info.Param1);
        bool whole = info.DataLength == 496;
        for (int i = 0; whole && i < 496; i++) whole = data[i] == want;
        if (info.DataLength == 0) continue;   // not written yet
        accepted++;
        if (!whole) torn++;
    }
    writer.join();
    EXPECT_EQ(torn, 0) << accepted << " accepted, " << refused << " refused";
    EXPECT_GT(accepted, 0);
}

// Words that another process wrote into the shared record: the readers
// refuse what lies outside this process's mapping and the writer keeps
// filing inside it.
TEST_F(SharedWordsFixture, CorruptedSizeAndTailStayInsideTheMapping) {
    struct Case {
        const char* name;
        uint16_t queue, size, tail;
        uint16_t readIndex;   // read with the corrupted words in place
        uint16_t wantFiledAt;  // where the next entry goes (0xFFFF: skipped)
    } cases[] = {
        {"rtdb size too large", kQueueRtdb, 60000, 3000, 59999, 0},
        {"ptp size too large", kQueuePtp, 65535, 63, 65000, 63},
        {"msg size too large", kQueueMsg, 40000, 39999, 30000, 0},
        {"alarm size too large", kQueueAlarm, 9000, 5000, 8999, 0},
        {"tail beyond", kQueueMsg, 512, 65535, 511, 0},
        {"size zero", kQueueMsg, 0, 7, 0, 0xFFFF},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Desc(k.queue).Size = k.size;
        Desc(k.queue).Tail = k.tail;
        PacketInfo info{};
        uint8_t data[512];
        EXPECT_EQ(GetQueueData(&reader->St, k.queue, k.readIndex, &info, data),
                  k.readIndex < reader->State.QueueEntries[k.queue] && k.readIndex < k.size ? 1 : 0);
        uint32_t* generation = owner->State.QueueGenerations[k.queue];
        uint32_t before = k.wantFiledAt == 0xFFFF ? 0 : generation[k.wantFiledAt];
        if (k.queue == kQueuePtp) {
            FilePtp(1);
        } else if (k.queue == kQueueMsg) {
            FileMsg();
        } else if (k.queue == kQueueRtdb) {
            std::vector<uint8_t> d = test::Datagram(0, 0, 0xFFFF, 9, 3, test::Pattern(8));
            WriteRtdbEntry(&owner->St, test::ViewOf(&owner->St, d));
        } else {
            std::vector<uint8_t> d = test::Datagram(0, 0, 0xFFFF, 9, 4101, test::Pattern(8));
            WriteAlarmRecords(&owner->St, test::ViewOf(&owner->St, d));
        }
        if (k.wantFiledAt == 0xFFFF) {
            EXPECT_EQ(Desc(k.queue).Tail, k.tail) << "nothing filed";
        } else {
            EXPECT_EQ(generation[k.wantFiledAt], before + 2) << "filed there";
            EXPECT_EQ(GetQueueData(&reader->St, k.queue, k.wantFiledAt, &info, data), 1);
        }
        // A later loader finds the region's sizes again.
        sim::Process* later = c->Load();
        EXPECT_EQ(later->State.QueueEntries[k.queue], reader->State.QueueEntries[k.queue]);
        c->Unload(later);
        Desc(k.queue).Size = reader->State.QueueEntries[k.queue];
        Desc(k.queue).Tail = 0;
    }
}

}  // namespace
