// The queue region: node kind, sizes, layout and the readers' bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/sim/sim_platform.h"
#include "queues/region.h"

using namespace veltram;

namespace {

// One row of configuration texts and the sizes expected from them; a null text leaves its key
// unset, so the row shows the default.
struct SizeCase {
    const char* nodeType;   // null: key absent
    const char* rtdb;
    const char* alarm;
    const char* ptp;
    uint16_t wantRtdb, wantAlarm, wantPtp;
    int16_t wantVmb;
    // Literal byte count worked out apart from QueueRegionLength; 0 means the row has none and
    // just the layout checks apply.
    uint32_t wantLength;
};

// The rows pin how key texts become sizes. RTDB is held to 32..2048, so "10" gives 32 and "5000"
// gives 2048. An alarm text of "70000" gives 4464, which is 70000 - 65536: the value is cut to 16
// bits before the limits apply. "vmb" counts as VMB, while "VMB " with its trailing space does
// not.
TEST(QueueRegionTest, SizesLimitsAndNodeKind) {
    const SizeCase cases[] = {
        {nullptr, nullptr, nullptr, nullptr, 1024, 1, 64, 0, 623172},
        {"VMB", nullptr, nullptr, nullptr, 1024, 4096, 64, 1, 901632},
        {"vmb", nullptr, nullptr, nullptr, 1024, 4096, 64, 1, 901632},
        {"VMB ", nullptr, nullptr, nullptr, 1024, 1, 64, 0, 623172},
        {"VMB", "2048", "8192", "512", 2048, 8192, 512, 1, 1933824},
        {nullptr, "5000", nullptr, nullptr, 2048, 1, 64, 0, 0},
        {nullptr, "10", nullptr, nullptr, 32, 1, 64, 0, 0},
        {nullptr, "-1", nullptr, nullptr, 2048, 1, 64, 0, 0},
        {nullptr, "70000", nullptr, nullptr, 2048, 1, 64, 0, 0},
        {"VMB", nullptr, "70000", nullptr, 1024, 4464, 64, 1, 0},
        {"VMB", nullptr, "5", "1", 1024, 128, 32, 1, 0},
        {nullptr, nullptr, "200", "9999", 1024, 1, 512, 0, 0},   // not VMB: alarm key unread
    };
    for (const SizeCase& k : cases) {
        SCOPED_TRACE(std::string(k.nodeType ? k.nodeType : "-") + "/" + (k.rtdb ? k.rtdb : "-") +
                     "/" + (k.alarm ? k.alarm : "-") + "/" + (k.ptp ? k.ptp : "-"));
        // Each row needs a fresh world with its keys set before Load, because a region that
        // already exists keeps the sizes it was created with.
        sim::World w;
        sim::Computer* c = w.AddComputer();
        if (k.nodeType) c->SetConfig("Node_Type", k.nodeType);
        if (k.rtdb) c->SetConfig("Node_RtdbFifo", k.rtdb);
        if (k.alarm) c->SetConfig("Node_AlarmFifo", k.alarm);
        if (k.ptp) c->SetConfig("Node_PTPFifo", k.ptp);
        sim::Process* p = c->Load();
        EXPECT_EQ(GetQueueSize(&p->St, kQueueRtdb), k.wantRtdb);
        EXPECT_EQ(GetQueueSize(&p->St, kQueueAlarm), k.wantAlarm);
        EXPECT_EQ(GetQueueSize(&p->St, kQueuePtp), k.wantPtp);
        // The message queue has 512 entries in every row; none of the keys set here changes it.
        EXPECT_EQ(GetQueueSize(&p->St, kQueueMsg), 512);
        EXPECT_EQ(c->Shared.IsVmbNode, k.wantVmb);
        EXPECT_EQ(c->Shared.ReservedBlocks, 1);
        // With the defaults: 512 reserved + 1024 * 512 + 1 * 68 + 64 * 512 + 512 * 128 = 623172
        // bytes.
        uint32_t length = QueueRegionLength(1, k.wantRtdb, k.wantAlarm, k.wantPtp);
        if (k.wantLength) {
            EXPECT_EQ(length, k.wantLength);
        }
        // Behind the documented layout: the waiters' table, then one
        // generation word per entry of the four queues.
        uint32_t entries = k.wantRtdb + k.wantAlarm + k.wantPtp + 512u;
        // Generation words take 4 bytes each; the default row has 1024 + 1 + 64 + 512 = 1601
        // entries, hence 6404 bytes behind the wait table.
        EXPECT_EQ(c->Region.size(), length + sizeof(QueueWaitTable) + 4 * entries);
        EXPECT_EQ(c->RegionName, "brdcastmem");
        // Queues lie back to back after the reserved block.
        uint8_t* view = p->State.Region.View;
        EXPECT_EQ(p->State.QueueBase[0], view + 512);
        EXPECT_EQ(p->State.QueueBase[1], view + 512 + 512u * k.wantRtdb);
        EXPECT_EQ(p->State.QueueBase[2], p->State.QueueBase[1] + 68u * k.wantAlarm);
        EXPECT_EQ(p->State.QueueBase[3], p->State.QueueBase[2] + 512u * k.wantPtp);
        // 65536 is the message queue's 512 entries of 128 bytes; its end is where the documented
        // length ends.
        EXPECT_EQ(p->State.QueueBase[3] + 65536, view + length);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(p->State.QueueWaits), view + length);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(p->State.QueueGenerations[0]),
                  view + length + sizeof(QueueWaitTable));
        // The message queue's 512 generation words come last and must end exactly at the region's
        // end, with no gap or overrun.
        EXPECT_EQ(p->State.QueueGenerations[3] + 512,
                  reinterpret_cast<uint32_t*>(view + c->Region.size()));
    }
}

// One computer without configuration keys and one loaded process, so the tests work with 1024
// RTDB, 1 alarm, 64 PTP and 512 message entries.
struct ReaderFixture : ::testing::Test {
    sim::World w;
    sim::Computer* c = w.AddComputer();
    sim::Process* p = nullptr;
    void SetUp() override { p = c->Load(); }
    uint8_t* Entry(uint16_t q, uint16_t i) { return p->State.QueueBase[q] + i * kEntrySize[q]; }
    // Writes an entry straight into the region, without sending. The fill covers the whole entry
    // behind the 12-byte info, not just dataLength bytes, so a reader that copies too much shows
    // up as fill bytes in the caller's buffer.
    void PutEntry(uint16_t q, uint16_t i, uint16_t dataLength, uint8_t fill) {
        uint8_t* e = Entry(q, i);
        PacketInfo info{0xFFFF, 12, dataLength, 17, 1, 2};
        std::memcpy(e, &info, sizeof info);
        std::memset(e + 12, fill, kEntrySize[q] - 12);
    }
};

TEST_F(ReaderFixture, BoundsOfIdsAndIndexes) {
    PacketInfo info{};
    uint8_t data[512];
    // Queue ids run from 0 to 3, so 4 is the first invalid one; size, tail and data all answer 0
    // for it.
    EXPECT_EQ(GetQueueSize(&p->St, 4), 0);
    EXPECT_EQ(GetQueueTail(&p->St, 4), 0);
    EXPECT_EQ(GetQueueData(&p->St, 4, 0, &info, data), 0);
    // An index equal to the queue's size is the first one refused.
    EXPECT_EQ(GetQueueData(&p->St, kQueueRtdb, 1024, &info, data), 0);
    EXPECT_EQ(GetQueueData(&p->St, kQueueMsg, 512, &info, data), 0);
    EXPECT_EQ(GetQueueData(&p->St, kQueueAlarm, 1, &info, data), 0);   // one entry, not VMB
    EXPECT_EQ(GetQueueData(&p->St, kQueueRtdb, 1023, &info, data), 1);  // never written: zeros
    EXPECT_EQ(info.DataLength, 0);
}

TEST_F(ReaderFixture, CopiesThePacketInfoAndDataLengthBytes) {
    PutEntry(kQueueRtdb, 5, 30, 0xAB);
    PacketInfo info{};
    uint8_t data[512];
    std::memset(data, 0, sizeof data);
    ASSERT_EQ(GetQueueData(&p->St, kQueueRtdb, 5, &info, data), 1);
    EXPECT_EQ(info.SourceNode, 12);
    EXPECT_EQ(info.DataLength, 30);
    EXPECT_EQ(info.PacketType, 17);
    EXPECT_EQ(data[29], 0xAB);
    // The entry holds 0xAB here too, so a zero proves that the copy stopped after 30 bytes.
    EXPECT_EQ(data[30], 0);
}

TEST_F(ReaderFixture, EntryWithNoPayloadCopiesOnlyItsInfo) {
    PutEntry(kQueuePtp, 0, 0, 0xCD);
    PacketInfo info{};
    // Four bytes are enough because a DataLength of 0 must leave the caller's buffer untouched.
    uint8_t data[4] = {1, 2, 3, 4};
    ASSERT_EQ(GetQueueData(&p->St, kQueuePtp, 0, &info, data), 1);
    EXPECT_EQ(info.SourceNode, 12);
    EXPECT_EQ(data[0], 1);
}

// The limit is the entry size less the 12-byte info: 512 - 12 = 500 and 128 - 12 = 116. The
// message queue is tried one byte over the limit and exactly at it.
TEST_F(ReaderFixture, OverLongDataLengthIsClampedToTheEntry) {
    struct Case {
        uint16_t queue, dataLength, copied;
    } cases[] = {{kQueueRtdb, 60000, 500}, {kQueuePtp, 501, 500}, {kQueueMsg, 117, 116},
                 {kQueueMsg, 116, 116}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.queue);
        uint16_t last = static_cast<uint16_t>(GetQueueSize(&p->St, k.queue) - 1);
        PutEntry(k.queue, last, k.dataLength, 0x5A);   // the last entry: a copy past it leaves the region
        PacketInfo info{};
        // Larger than the biggest payload, so that the byte just behind the copy can be checked.
        uint8_t data[600];
        std::memset(data, 0, sizeof data);
        ASSERT_EQ(GetQueueData(&p->St, k.queue, last, &info, data), 1);
        // The caller gets the clamped length, not the stored one, and can therefore trust it as
        // the count of bytes copied.
        EXPECT_EQ(info.DataLength, k.copied);
        EXPECT_EQ(data[k.copied - 1], 0x5A);
        EXPECT_EQ(data[k.copied], 0);
    }
}

// Alarm entries are read as 68 plain bytes with no info in front; the 9s show that the caller's
// info is left alone.
TEST_F(ReaderFixture, AlarmEntryIsCopiedWholeWithoutTheInfo) {
    std::memset(Entry(kQueueAlarm, 0), 0x77, 68);
    PacketInfo info{9, 9, 9, 9, 9, 9};
    uint8_t data[70] = {};
    ASSERT_EQ(GetQueueData(&p->St, kQueueAlarm, 0, &info, data), 1);
    EXPECT_EQ(data[67], 0x77);
    EXPECT_EQ(data[68], 0);
    EXPECT_EQ(info.DestNode, 9);
}

TEST_F(ReaderFixture, SecondLoadDoesNotZeroTheRegion) {
    PutEntry(kQueueMsg, 3, 5, 0x42);
    // The first process is still loaded, so this load attaches to the existing region and must
    // find the entry there.
    sim::Process* q = c->Load();
    PacketInfo info{};
    uint8_t data[116];
    ASSERT_EQ(GetQueueData(&q->St, kQueueMsg, 3, &info, data), 1);
    EXPECT_EQ(info.DataLength, 5);
    EXPECT_EQ(data[4], 0x42);
}

// The sizes belong to the region, not to the configuration of whoever attaches. If the second
// process applied its own 2048 and 512, the two would disagree on where each queue starts.
TEST_F(ReaderFixture, LaterProcessWithOtherSizesKeepsTheRegionsSizes) {
    c->SetConfig("Node_RtdbFifo", "2048");
    c->SetConfig("Node_PTPFifo", "512");
    sim::Process* q = c->Load();
    EXPECT_EQ(GetQueueSize(&q->St, kQueueRtdb), 1024);
    EXPECT_EQ(GetQueueSize(&q->St, kQueuePtp), 64);
    // The message queue lies behind the other three, so its base would move if any of their sizes
    // differed.
    EXPECT_EQ(q->State.QueueBase[kQueueMsg], p->State.QueueBase[kQueueMsg]);
}

// Load must survive a missing region: it leaves one notice, readers answer 0, and the later load
// and unload steps still run.
TEST(QueueRegionFailureTest, NoQueueMemoryGivesNothing) {
    struct Case {
        bool createFails, mapFails;
        const char* notice;
    } cases[] = {{true, false, "The share memory error in CreateFileMapping"},
                 {false, true, "The share memory error in MapViewOfFile"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.notice);
        sim::World w;
        sim::Computer* c = w.AddComputer();
        c->FailCall(sim::Op::RegionOpen, 1, k.createFails ? kRegionCreateFailed : kRegionMapFailed);
        sim::Process* p = c->Load();
        ASSERT_EQ(c->Notices.size(), 1u);
        EXPECT_EQ(c->Notices[0], k.notice);
        // A failed create leaves the handle 0, while a failed map comes after a successful create.
        EXPECT_EQ(p->State.Region.Handle != 0, k.mapFails);   // the handle stays set
        PacketInfo info{};
        uint8_t data[512];
        EXPECT_EQ(GetQueueData(&p->St, kQueueRtdb, 0, &info, data), 0);
        EXPECT_EQ(c->Shared.FirstLoadPending, 0);   // the load went on
        c->Unload(p);
    }
}

}  // namespace
