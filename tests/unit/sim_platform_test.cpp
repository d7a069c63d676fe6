// The simulator itself, where a test relies on it being a faithful system:
// its fault hook, and each computer's registry being its own.
#include <gtest/gtest.h>

#include <vector>

#include "platform/sim/sim_platform.h"
#include "shared/os.h"

namespace {

using namespace veltram;

TEST(SimFaults, TheNthCallAnswersForCountCalls) {
    struct Case {
        const char* Name;
        int Nth, Count;
        std::vector<bool> Opens;   // whether calls 1..5 give a socket
    } cases[] = {
        {"the next call", 1, 1, {false, true, true, true, true}},
        {"the third call", 3, 1, {true, true, false, true, true}},
        {"two calls from the second", 2, 2, {true, false, false, true, true}},
        {"every call from the fourth", 4, sim::kEveryCall, {true, true, true, false, false}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        sim::World w;
        sim::Computer* c = w.AddComputer();
        sim::Process* p = c->Load();
        OsSocketOpen(&p->Os);   // calls before the fault is set do not count
        c->FailCall(sim::Op::SocketOpen, k.Nth, kNoSocket, k.Count);
        int open = w.OpenSocketCount(p);
        for (size_t call = 0; call < k.Opens.size(); call++) {
            SocketHandle s = OsSocketOpen(&p->Os);
            EXPECT_EQ(s != kNoSocket, k.Opens[call]) << "call " << call + 1;
            if (k.Opens[call]) open++;
            // A refused call did nothing: no socket was made behind it.
            EXPECT_EQ(w.OpenSocketCount(p), open);
        }
        c->Unload(p);
    }
}

TEST(SimFaults, ARefusedOperationWithoutResultDoesNothing) {
    sim::World w;
    sim::Computer* c = w.AddComputer();
    sim::Process* p = c->Load();
    uint64_t before = w.NowMs;
    c->FailCall(sim::Op::Sleep, 1, 0);
    OsSleep(&p->Os, 500);
    EXPECT_EQ(w.NowMs, before);
    OsSleep(&p->Os, 500);
    EXPECT_EQ(w.NowMs, before + 500);
    c->Unload(p);
}

TEST(SimRegistry, EachComputerHasItsOwnAndAQueryMakesNoKey) {
    const char* kKey = "SOFTWARE\\Plant";
    sim::World w;
    sim::Computer* a = w.AddComputer();
    sim::Computer* b = w.AddComputer();
    a->SetRegistryDword(kKey, "Line", 7);
    sim::Process* pa = a->Load();
    sim::Process* pb = b->Load();

    RegKey key = OsRegOpen(&pa->Os, kKey, kKeyRead);
    ASSERT_NE(key, 0);
    uint8_t value[4] = {};
    uint32_t size = sizeof value, type = 0;
    EXPECT_EQ(OsRegQuery(&pa->Os, key, "Line", value, &size, &type), 0);
    EXPECT_EQ(type, kRegDword);
    EXPECT_EQ(value[0], 7);

    // The other computer has no such key: it cannot be opened there, and
    // the handle computer A gave means nothing on B. Asking makes nothing.
    EXPECT_EQ(OsRegOpen(&pb->Os, kKey, kKeyRead), 0);
    size = sizeof value;
    EXPECT_NE(OsRegQuery(&pb->Os, key, "Line", value, &size, &type), 0);
    EXPECT_NE(OsRegSet(&pb->Os, key, "Line", kRegDword, value, 4), 0);
    EXPECT_TRUE(b->Registry.empty());
    EXPECT_EQ(b->RegistryWrites, 0);

    // A value that is not there is not made by asking for it.
    size = sizeof value;
    EXPECT_NE(OsRegQuery(&pa->Os, key, "Missing", value, &size, &type), 0);
    EXPECT_FALSE(a->HasRegistryValue(kKey, "Missing"));

    // A closed handle no longer reads.
    OsRegClose(&pa->Os, key);
    size = sizeof value;
    EXPECT_NE(OsRegQuery(&pa->Os, key, "Line", value, &size, &type), 0);
    a->Unload(pa);
    b->Unload(pb);
}

}  // namespace
