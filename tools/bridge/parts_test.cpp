// The runs' generations and the state file, without a station or a broker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "readers.h"
#include "state_file.h"

namespace {

// The cases share one Run and must stay in this order, as each new generation is what the next
// case starts from. The fifth, for instance, finds 5000000 left by the third; its clock gives only
// 2000000, so the generation becomes 5000000 + 1.
TEST(BridgeRuns, GenerationsNameOneRunAndOnlyGrow) {
    ::Run run;
    run.startMs = 1000000;
    run.generation = 1000000;
    struct Case {
        const char* name;
        int64_t startMs;
        bool surelyNew;
        uint64_t mine, want;
    } cases[] = {
        {"the same run, its start a second off", 1001000, false, 1000000, 1000000},
        {"a count gone back in the same run: not yet counted", 999000, false, 1000000, 1000000},
        {"a run started later", 5000000, false, 1000000, 5000000},
        {"another reader of the old run finds the new one", 5001500, true, 1000000, 5000000},
        {"a run started with the clock set back", 2000000, false, 5000000, 5000001},
        {"a count far below in a run that looks the same", 2000000, true, 5000001, 5000002},
    };
    for (const Case& c : cases) EXPECT_EQ(GenerationOf(&run, c.startMs, c.surelyNew, c.mine), c.want) << c.name;
}

TEST(BridgeStateFile, KeepsPositionsAndRefusesWhatItDidNotWrite) {
    char path[] = "/tmp/bridge-state.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(LoadState(fd).valid) << "an empty file";
    SavedState s;
    std::memset(&s, 0, sizeof s);
    s.station = 11;
    s.stationStartMs = 1798162860000;
    // Every queue gets different values, so mixed-up queues would show, and counts above 32 bits
    // would expose a truncated one.
    for (int q = 0; q < 4; ++q) s.next[q] = Position{static_cast<uint32_t>(q + 1), 5000000000ull + q, 1798162860000};
    SaveState(fd, s);
    SavedState back = LoadState(fd);
    ASSERT_TRUE(back.valid);
    EXPECT_EQ(back.station, 11u);
    EXPECT_EQ(back.stationStartMs, s.stationStartMs);
    for (int q = 0; q < 4; ++q) {
        EXPECT_EQ(back.next[q].index, s.next[q].index);
        EXPECT_EQ(back.next[q].count, s.next[q].count);
        EXPECT_EQ(back.next[q].generation, s.next[q].generation);
    }
    // One byte changed: the check refuses the record.
    uint8_t b;
    ASSERT_EQ(pread(fd, &b, 1, 20), 1);
    // Flipping a bit guarantees a different byte whatever was stored there.
    b ^= 1;
    ASSERT_EQ(pwrite(fd, &b, 1, 20), 1);
    EXPECT_FALSE(LoadState(fd).valid);
    close(fd);
    unlink(path);
    EXPECT_FALSE(LoadState(-1).valid) << "no file";
}

}  // namespace
