// Real processes loading libveltram.so, with real shared memory and real
// sockets, each test on a computer of its own (test_support.h).
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <thread>

#include "queues/region.h"
#include "shared/node_state.h"
#include "test_support.h"

namespace {

using vtest::Process;

constexpr const char* kNotice = "Network server was have Closed.  Please restart LURAQ Application.";

class StationTest : public vtest::ComputerTest {
protected:
    std::vector<std::string> Env() const {
        return {"VELTRAM_CONFIG=" + Path("veltram.conf"), "VELTRAM_NOTICES=" + Path("notices"),
                "VELTRAM_REGISTRY=" + Path("registry")};
    }

    void Configure(const std::string& text) { vtest::WriteFile(Path("veltram.conf"), text); }

    // An application process with the library loaded.
    std::unique_ptr<Process> Load() {
        auto p = std::make_unique<Process>();
        EXPECT_TRUE(p->Start({VELTRAM_HELPER, "app", VELTRAM_LIBRARY}, Env()));
        std::string ready = p->ReadLine();
        EXPECT_EQ(ready.rfind("ready ", 0), 0u) << ready;
        return p;
    }

    // Ends a process the ordinary way: exit() runs the library's destructor.
    void Quit(Process& p) {
        EXPECT_EQ(p.Ask("exit"), "bye");
        EXPECT_EQ(p.Wait(), 0);
    }

    std::vector<std::string> NoticeLines() {
        std::vector<std::string> lines;
        std::istringstream in(vtest::ReadFile(Path("notices")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    static bool BlockExists() { return vtest::Exists("/dev/shm/veltram.node"); }
    static bool RegionExists() { return vtest::Exists("/dev/shm/brdcastmem"); }

    // The Irq of net A as GetNetStatus reports it: a first-load setting.
    static int IrqA(Process& p) {
        std::vector<std::string> w = vtest::Words(p.Ask("status 0"));
        return w.size() > 1 && w[0] == "1" ? atoi(w[1].c_str()) : -1;
    }
};

TEST_F(StationTest, UserNumberCountsLoadedProcesses) {
    auto a = Load();
    EXPECT_EQ(a->AskInt("users"), 1);
    auto b = Load();
    EXPECT_EQ(a->AskInt("users"), 2);
    EXPECT_EQ(b->AskInt("users"), 2);

    // Unloading by dlclose counts as much as ending the process.
    EXPECT_EQ(a->Ask("unload"), "0");
    EXPECT_EQ(b->AskInt("users"), 1);
    EXPECT_TRUE(BlockExists());
    EXPECT_TRUE(RegionExists());

    // The last one out takes the block and the region with it.
    Quit(*b);
    EXPECT_FALSE(BlockExists());
    EXPECT_FALSE(RegionExists());
    Quit(*a);

    auto c = Load();
    EXPECT_EQ(c->AskInt("users"), 1);
    Quit(*c);
}

TEST_F(StationTest, FirstProcessUnloadGivesServerClosedNoticeOnce) {
    auto first = Load();
    auto other = Load();
    EXPECT_EQ(other->AskInt("tail 0"), 0);
    EXPECT_TRUE(NoticeLines().empty());

    Quit(*first);
    EXPECT_EQ(other->AskInt("tail 0"), 0);
    EXPECT_EQ(other->AskInt("tail 1"), 0);
    EXPECT_EQ(other->AskInt("tail 3"), 0);
    EXPECT_EQ(NoticeLines(), std::vector<std::string>{kNotice});

    // A process that loads afterwards still finds the server closed.
    auto late = Load();
    EXPECT_EQ(late->AskInt("tail 2"), 0);
    EXPECT_EQ(NoticeLines(), (std::vector<std::string>{kNotice, kNotice}));
    Quit(*other);
    Quit(*late);
}

TEST_F(StationTest, LastReasonTellsWhyTheCallingThreadsLastCallFailed) {
    auto a = Load();
    EXPECT_EQ(a->Ask("reason 100"), "0 [done]");
    EXPECT_EQ(a->Ask("create 200 0"), "0");
    EXPECT_EQ(a->Ask("reason 100"), "-3 [node number out of range]");
    // Cut to the room given, terminated; no room, nothing written.
    EXPECT_EQ(a->Ask("reason 5"), "-3 [node]");
    EXPECT_EQ(a->Ask("reason 1"), "-3 []");
    EXPECT_EQ(a->Ask("reason 0"), "-3 [untouched]");
    EXPECT_EQ(a->Ask("delete 5"), "0");
    EXPECT_EQ(a->Ask("reason 100"), "-14 [this process did not start the service]");
    // A call that succeeds clears it.
    EXPECT_EQ(a->Ask("size 0"), "1024");
    EXPECT_EQ(a->Ask("reason 100"), "0 [done]");
    // Each thread of the process has its own.
    EXPECT_EQ(a->Ask("threads"), "-4 -5");
    EXPECT_EQ(a->Ask("reason 100"), "0 [done]");
    Quit(*a);
}

TEST_F(StationTest, OtherProcessUnloadLeavesServerOpen) {
    auto first = Load();
    auto other = Load();
    Quit(*other);
    EXPECT_EQ(first->AskInt("tail 0"), 0);
    EXPECT_TRUE(NoticeLines().empty());
    Quit(*first);
}

TEST_F(StationTest, SecondProcessDoesNotRereadSettings) {
    Configure("IRQ1=5\nNetType=1\n");
    auto first = Load();
    EXPECT_EQ(IrqA(*first), 5);
    EXPECT_EQ(first->AskInt("nettype 0"), 1);

    Configure("IRQ1=7\nNetType=0\n");
    auto second = Load();
    EXPECT_EQ(IrqA(*second), 5);
    EXPECT_EQ(second->AskInt("nettype 0"), 1);
    Quit(*first);
    Quit(*second);

    // After every process has gone, the next load reads them afresh.
    auto next = Load();
    EXPECT_EQ(IrqA(*next), 7);
    EXPECT_EQ(next->AskInt("nettype 0"), 0);
    Quit(*next);
}

TEST_F(StationTest, KilledProcessDoesNotKeepBlockAlive) {
    Configure("IRQ1=5\n");
    auto live = Load();
    auto killed = Load();
    EXPECT_EQ(live->AskInt("users"), 2);
    killed->Kill(SIGKILL);

    Quit(*live);
    EXPECT_FALSE(BlockExists());
    EXPECT_FALSE(RegionExists());

    // Killed while it was the only one: the next loader still starts from
    // a fresh block (the count is not the dead one's, the settings are new).
    auto alone = Load();
    alone->Kill(SIGKILL);
    EXPECT_TRUE(BlockExists());
    Configure("IRQ1=9\n");
    auto fresh = Load();
    EXPECT_EQ(fresh->AskInt("users"), 1);
    EXPECT_EQ(IrqA(*fresh), 9);
    Quit(*fresh);
    EXPECT_FALSE(BlockExists());
}

TEST_F(StationTest, ProcessesLoadingAtOnceShareOneBlock) {
    constexpr int kProcesses = 8;
    Process all[kProcesses];
    for (Process& p : all) ASSERT_TRUE(p.Start({VELTRAM_HELPER, "app", VELTRAM_LIBRARY}, Env()));
    for (Process& p : all) ASSERT_EQ(p.ReadLine().rfind("ready ", 0), 0u);
    // No load was lost and no second block was made.
    for (Process& p : all) EXPECT_EQ(p.AskInt("users"), kProcesses);
    for (int i = 0; i < kProcesses; i++) {
        Quit(all[i]);
        if (i + 1 < kProcesses) {
            EXPECT_EQ(all[i + 1].AskInt("users"), kProcesses - 1 - i);
        }
    }
    EXPECT_FALSE(BlockExists());
}

TEST_F(StationTest, ForkedChildLeavingIsNoUnload) {
    auto first = Load();
    auto other = Load();
    // The child shares the loaded library but never loaded it itself.
    EXPECT_EQ(first->AskInt("fork"), 0);
    EXPECT_EQ(other->AskInt("fork"), 0);
    EXPECT_EQ(first->AskInt("users"), 2);
    EXPECT_EQ(other->AskInt("tail 0"), 0);
    EXPECT_TRUE(NoticeLines().empty());
    Quit(*other);
    Quit(*first);
    EXPECT_FALSE(BlockExists());
}

// One computer over loopback: its nets A and B are both 127.0.0.1.
constexpr const char* kLoopbackConfig =
    "Node_SingleComputer=1\n"
    "IPAddress_Net1=127.0.0.1\nIPAddress_Mask1=255.0.0.0\n"
    "IPAddress_Net2=127.0.0.1\nIPAddress_Mask2=255.0.0.0\n";

// Waits, a bounded time, for a queue's tail to reach `tail`.
// Bounded by a loss only: on two loaded processors (the boot test runs
// this level beside three others) a filing can take a second or two.
bool WaitForTail(Process& p, int queue, int tail) {
    for (int i = 0; i < 250; i++) {
        if (p.AskInt("tail " + std::to_string(queue)) == tail) return true;
        vtest::SleepMs(20);
    }
    return false;
}

TEST_F(StationTest, LoopbackServiceFilesItsOwnBroadcasts) {
    Configure(kLoopbackConfig);
    auto owner = Load();
    ASSERT_EQ(owner->AskInt("create 5 0"), 1);
    // A broadcast message from node 5 comes back and is filed.
    EXPECT_EQ(owner->AskInt("send 65535 5 512 0 0 48656c6c6f00"), 1);
    ASSERT_TRUE(WaitForTail(*owner, 3, 1));
    EXPECT_EQ(owner->Ask("data 3 0"), "1 65535 5 6 512 0 0 48656c6c6f00");

    // A process that loads now finds the region as it is, entry included.
    auto reader = Load();
    EXPECT_EQ(reader->AskInt("tail 3"), 1);
    EXPECT_EQ(reader->Ask("data 3 0"), "1 65535 5 6 512 0 0 48656c6c6f00");

    // It sends too, without the owner's sockets; the owner files that as well.
    EXPECT_EQ(reader->AskInt("send 65535 5 513 1 2 4869"), 1);
    ASSERT_TRUE(WaitForTail(*owner, 3, 2));
    EXPECT_EQ(reader->Ask("data 3 1"), "1 65535 5 2 513 1 2 4869");
    // Both copies of each packet (nets A and B) were sent and counted.
    std::vector<std::string> a = vtest::Words(owner->Ask("status 0"));
    ASSERT_GE(a.size(), 6u);
    EXPECT_EQ(a[5], "2");

    // A forked child of the reader sends from sockets of its own, and the
    // reader's stay as they were.
    EXPECT_EQ(reader->AskInt("forksend 65535 5 514 3 4 4b"), 1);
    ASSERT_TRUE(WaitForTail(*owner, 3, 3));
    EXPECT_EQ(reader->Ask("data 3 2"), "1 65535 5 1 514 3 4 4b");
    EXPECT_EQ(reader->AskInt("send 65535 5 515 5 6 4c"), 1);
    ASSERT_TRUE(WaitForTail(*owner, 3, 4));
    EXPECT_EQ(reader->Ask("data 3 3"), "1 65535 5 1 515 5 6 4c");

    EXPECT_EQ(owner->AskInt("delete 5"), 1);
    Quit(*reader);
    Quit(*owner);
    EXPECT_TRUE(NoticeLines().empty());
}

TEST_F(StationTest, OwnerCanUnloadWhileItsServiceRuns) {
    Configure(kLoopbackConfig);
    auto owner = Load();
    auto other = Load();
    ASSERT_EQ(owner->AskInt("create 5 0"), 1);
    // Its service thread ends before the library's code and state go.
    EXPECT_EQ(owner->Ask("unload"), "0");
    vtest::SleepMs(1500);
    EXPECT_EQ(other->AskInt("users"), 1);
    Quit(*owner);
    Quit(*other);
}

TEST_F(StationTest, AutoSetIpRenamesTheComputerInTheRegistryAndAsksForARestart) {
    Configure(std::string(kLoopbackConfig) + "AutoSetIP=yes\n");
    const std::string names =
        "[SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName]\n"
        "\"ComputerName\"=\"PLANT\"\n"
        "[SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName]\n"
        "\"ComputerName\"=\"PLANT\"\n";
    vtest::WriteFile(Path("registry"), names);
    auto station = Load();
    EXPECT_EQ(station->AskInt("create 12 0"), 1);
    std::string renamed = names;
    for (size_t at; (at = renamed.find("PLANT")) != std::string::npos;) renamed.replace(at, 5, "VMB12");
    EXPECT_EQ(vtest::ReadFile(Path("registry")), renamed);
    // The library cannot restart Linux: it says so, and the service runs.
    EXPECT_EQ(NoticeLines(), std::vector<std::string>{"Register have been modified, Please restart the computer"});
    EXPECT_EQ(station->AskInt("send 65535 12 512 0 0 00"), 1);
    EXPECT_TRUE(WaitForTail(*station, 3, 1));
    EXPECT_EQ(station->AskInt("delete 12"), 1);
    Quit(*station);
}

TEST_F(StationTest, AdapterAddressComesFromTheRegistryWhenNoneIsConfigured) {
    Configure("Node_SingleComputer=1\nIRQ1=3\nIRQ2=4\n");
    vtest::WriteFile(Path("registry"),
                     "[SYSTEM\\CurrentControlSet\\Services\\NE20001\\Parameters]\n"
                     "\"InterruptNumber\"=dword:00000004\n"
                     "[SYSTEM\\CurrentControlSet\\Services\\NE20001\\Parameters\\Tcpip]\n"
                     "\"IPAddress\"=multi_sz:\"127.0.0.2\"\n"
                     "[SYSTEM\\CurrentControlSet\\Services\\NE20002\\Parameters]\n"
                     "\"InterruptNumber\"=dword:00000003\n"
                     "[SYSTEM\\CurrentControlSet\\Services\\NE20002\\Parameters\\Tcpip]\n"
                     "\"IPAddress\"=multi_sz:\"127.0.0.1\",\"0.0.0.0\"\n");
    auto station = Load();
    EXPECT_EQ(station->AskInt("create 12 0"), 1);
    // Net A's adapter has interrupt 3 (instance 2), net B's 4 (instance 1).
    EXPECT_EQ(vtest::Words(station->Ask("status 0")).at(6), "ip=127.0.0.1");
    EXPECT_EQ(vtest::Words(station->Ask("status 1")).at(6), "ip=127.0.0.2");
    EXPECT_TRUE(NoticeLines().empty());
    EXPECT_EQ(station->AskInt("delete 12"), 1);
    Quit(*station);
}

// A net type 0 datagram: header (node numbers + 200, Magic 1576), payload.
std::string Datagram(uint16_t seq, uint16_t dest, uint16_t source, uint16_t type, uint16_t length,
                     uint8_t fill, size_t extra = 0) {
    uint16_t header[8] = {seq, 1576, static_cast<uint16_t>(dest + 200), static_cast<uint16_t>(source + 200),
                          length, type, 0, 0};
    std::string d(reinterpret_cast<char*>(header), sizeof header);
    d.append(length + extra, static_cast<char>(fill));
    return d;
}

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool SendUdp(const std::string& data, const char* to, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, to, &a.sin_addr);
    ssize_t n = sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
    return n == static_cast<ssize_t>(data.size());
}

// RecvCount of a net, as GetNetStatus reports it.
int RecvCount(Process& p, int net) {
    std::vector<std::string> w = vtest::Words(p.Ask("status " + std::to_string(net)));
    return w.size() > 4 && w[0] == "1" ? atoi(w[4].c_str()) : -1;
}

TEST_F(StationTest, DatagramLongerThan512IsDroppedNotTruncated) {
    Configure(kLoopbackConfig);
    auto station = Load();
    ASSERT_EQ(station->AskInt("create 5 0"), 1);

    // Its first 512 bytes are a valid RTDB packet of 496 payload bytes: cut
    // to the buffer, it would be filed. Whole, it is 600 bytes: dropped.
    ASSERT_TRUE(SendUdp(Datagram(1, 0xFFFF, 9, 3, 496, 0xAB, 88), "127.255.255.255", 3300));
    // Then one of exactly 512 bytes, which is filed.
    ASSERT_TRUE(SendUdp(Datagram(2, 0xFFFF, 9, 3, 496, 0xCD), "127.255.255.255", 3300));
    ASSERT_TRUE(WaitForTail(*station, 0, 1));
    EXPECT_EQ(RecvCount(*station, 0), 1);
    std::vector<std::string> entry = vtest::Words(station->Ask("data 0 0"));
    ASSERT_EQ(entry.size(), 8u);
    EXPECT_EQ(entry[3], "496");
    EXPECT_EQ(entry[7], Hex(std::string(496, '\xCD')));
    EXPECT_EQ(station->AskInt("tail 0"), 1);
    EXPECT_EQ(station->AskInt("delete 5"), 1);
    Quit(*station);
}

// "TAIL MS" of the helper's wait into numbers.
std::pair<int, int> TailAndMs(const std::string& answer) {
    std::vector<std::string> w = vtest::Words(answer);
    return w.size() == 2 ? std::make_pair(atoi(w[0].c_str()), atoi(w[1].c_str())) : std::make_pair(-1, -1);
}

TEST_F(StationTest, WaitQueueTailIsWokenByTheServiceOfAnotherProcess) {
    Configure(kLoopbackConfig);
    auto owner = Load();
    auto reader = Load();
    ASSERT_EQ(owner->AskInt("create 5 0"), 1);

    // Asleep in the reader until the owner's service files the message.
    std::string woken;
    std::thread waiter([&] { woken = reader->Ask("wait 3 0 8000", 15000); });
    vtest::SleepMs(300);
    EXPECT_EQ(owner->AskInt("send 65535 5 512 0 0 4869"), 1);
    waiter.join();
    std::pair<int, int> got = TailAndMs(woken);
    EXPECT_EQ(got.first, 1) << woken;
    EXPECT_GE(got.second, 250) << woken;
    EXPECT_LT(got.second, 4000) << "woken, not timed out: " << woken;

    // Nothing comes: the tail as it is, after the time given.
    got = TailAndMs(reader->Ask("wait 3 1 300"));
    EXPECT_EQ(got.first, 1);
    EXPECT_GE(got.second, 290);
    EXPECT_LT(got.second, 2000);
    // No such queue: 0 at once.
    got = TailAndMs(reader->Ask("wait 4 0 5000"));
    EXPECT_EQ(got.first, 0);
    EXPECT_LT(got.second, 100);

    EXPECT_EQ(owner->AskInt("delete 5"), 1);
    Quit(*reader);
    Quit(*owner);
}

// One process floods a 32-entry RTDB ring while another reads the entry
// at the tail, the next one the service overwrites.
TEST_F(StationTest, ALappingReaderGetsNoTornEntry) {
    Configure(std::string(kLoopbackConfig) + "Node_RtdbFifo=32\n");
    auto owner = Load();
    auto sender = Load();
    auto reader = Load();
    ASSERT_EQ(owner->AskInt("create 5 0"), 1);
    std::string sent;
    std::thread flood([&] { sent = sender->Ask("flood 5 40000 3", 60000); });
    vtest::SleepMs(100);
    std::vector<std::string> lap = vtest::Words(reader->Ask("lap 0 2000", 10000));
    flood.join();
    ASSERT_EQ(lap.size(), 3u);
    EXPECT_EQ(lap[2], "0") << "torn entries given as good; accepted " << lap[0] << ", refused "
                           << lap[1];
    EXPECT_GT(atol(lap[0].c_str()), 0);
    EXPECT_GT(atol(sent.c_str()), 0);
    EXPECT_EQ(owner->AskInt("delete 5"), 1);
    Quit(*reader);
    Quit(*sender);
    Quit(*owner);
}

// Another process writes nonsense into the shared record's Size and Tail and
// into an entry's DataLength: readers and the service stay inside what they
// mapped, and the service keeps filing.
TEST_F(StationTest, CorruptedSharedWordsStayInsideTheMappings) {
    Configure(kLoopbackConfig);
    auto owner = Load();
    auto reader = Load();
    ASSERT_EQ(owner->AskInt("create 5 0"), 1);

    int fd = shm_open("/veltram.node", O_RDWR, 0);
    ASSERT_GE(fd, 0);
    void* block = mmap(nullptr, sizeof(veltram::SharedNodeState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(block, MAP_FAILED);
    auto* shared = static_cast<veltram::SharedNodeState*>(block);
    veltram::QueueDesc& msg = shared->Queues[veltram::kQueueMsg];
    msg.Size = 60000;
    msg.Tail = 59000;
    EXPECT_EQ(reader->Ask("data 3 59999").substr(0, 2), "0 ");
    // Neither the tail nor the size is handed out beyond the mapping.
    EXPECT_EQ(reader->Ask("tail 3"), "0");
    EXPECT_EQ(vtest::Words(reader->Ask("wait 3 7 100")).at(0), "0");
    EXPECT_EQ(reader->Ask("size 3"), "512");

    EXPECT_EQ(owner->AskInt("send 65535 5 512 0 0 4869"), 1);
    ASSERT_TRUE(WaitForTail(*reader, 3, 1)) << "filed at entry 0, within the mapping";
    EXPECT_EQ(reader->Ask("data 3 0"), "1 65535 5 2 512 0 0 4869");

    // An entry claiming 65535 bytes gives no more than the entry holds.
    int rfd = shm_open("/brdcastmem", O_RDWR, 0);
    ASSERT_GE(rfd, 0);
    uint32_t msgOffset = veltram::QueueRegionLength(1, 1024, 1, 64);
    msgOffset -= 512 * 128;   // the message queue is the last of the documented layout
    void* region = mmap(nullptr, msgOffset + 128, PROT_READ | PROT_WRITE, MAP_SHARED, rfd, 0);
    close(rfd);
    ASSERT_NE(region, MAP_FAILED);
    uint8_t* entry0 = static_cast<uint8_t*>(region) + msgOffset;
    entry0[4] = 0xFF;
    entry0[5] = 0xFF;
    std::vector<std::string> entry = vtest::Words(reader->Ask("data 3 0"));
    ASSERT_GE(entry.size(), 4u);
    EXPECT_EQ(entry[3], "116");

    msg.Size = 512;
    msg.Tail = 65535;
    EXPECT_EQ(owner->AskInt("send 65535 5 512 0 0 4869"), 1);
    ASSERT_TRUE(WaitForTail(*reader, 3, 1)) << "a tail beyond the ring starts again at 0";
    munmap(region, msgOffset + 128);
    munmap(block, sizeof(veltram::SharedNodeState));

    EXPECT_EQ(owner->AskInt("delete 5"), 1);
    Quit(*reader);
    Quit(*owner);
}

// The shared record as another local process sees it: mapped read-write.
struct SharedBlock {
    veltram::SharedNodeState* State = nullptr;
    SharedBlock() {
        int fd = shm_open("/veltram.node", O_RDWR, 0);
        if (fd < 0) return;
        void* block = mmap(nullptr, sizeof(veltram::SharedNodeState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (block != MAP_FAILED) State = static_cast<veltram::SharedNodeState*>(block);
    }
    ~SharedBlock() {
        if (State) munmap(State, sizeof(veltram::SharedNodeState));
    }
};

// CPU seconds a process has used (user and system).
double CpuSeconds(pid_t pid) {
    std::vector<std::string> f = vtest::Words(vtest::ReadFile("/proc/" + std::to_string(pid) + "/stat"));
    if (f.size() < 15) return -1;
    return (atof(f[13].c_str()) + atof(f[14].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A FIFO as the configuration or the notices file: nothing waits on it,
// and it is named.
TEST_F(StationTest, AFifoAsTheConfigurationOrNoticesFileHangsNothing) {
    ASSERT_EQ(mkfifo(Path("veltram.conf").c_str(), 0600), 0);
    int64_t t0 = vtest::NowMs();
    auto p = Load();
    EXPECT_LT(vtest::NowMs() - t0, 3000) << "the load waited on the FIFO";
    t0 = vtest::NowMs();
    EXPECT_NE(p->AskInt("create 5 0", 8000), -1);
    EXPECT_LT(vtest::NowMs() - t0, 6000);
    std::string notices = vtest::ReadFile(Path("notices"));
    EXPECT_NE(notices.find(Path("veltram.conf") + " is not a regular file"), std::string::npos) << notices;
    p->Kill(SIGKILL);

    // The notices file a FIFO, with a reader that never reads, and without one.
    vtest::Run("rm -f " + Path("veltram.conf") + " " + Path("notices"));
    Configure(kLoopbackConfig);
    ASSERT_EQ(mkfifo(Path("notices").c_str(), 0600), 0);
    for (bool reader : {true, false}) {
        int held = reader ? open(Path("notices").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        if (reader) {
            ASSERT_GE(held, 0);
        }
        t0 = vtest::NowMs();
        auto q = Load();
        ASSERT_EQ(q->AskInt("create 5 0", 8000), 1);
        // A node twice is a notice.
        EXPECT_EQ(q->AskInt("create 5 0", 8000), 0);
        EXPECT_LT(vtest::NowMs() - t0, 8000);
        EXPECT_EQ(q->AskInt("delete 5"), 1);
        Quit(*q);
        if (held >= 0) close(held);
    }
}

// A local process writes a wrong descriptor into net A's socket word: the
// service reads and sends on its own, and spends no core on the word.
// Killed, the owner's counters no longer say it runs.
TEST_F(StationTest, TheOwnerTakesNoSocketFromTheSharedWordsAndItsCountersSeeItKilled) {
    Configure(kLoopbackConfig);
    auto owner = Load();
    auto other = Load();
    ASSERT_EQ(owner->AskInt("create 5 0"), 1);
    SharedBlock block;
    ASSERT_NE(block.State, nullptr);
    block.State->NetSockets[0].Socket = 4;
    block.State->NetSockets[1].Socket = 4;
    double before = CpuSeconds(owner->Pid());
    vtest::SleepMs(1000);
    double used = CpuSeconds(owner->Pid()) - before;
    EXPECT_LT(used, 0.3) << "the service spun on the word";
    EXPECT_EQ(other->AskInt("send 65535 7 512 0 0 4869"), 1);
    EXPECT_TRUE(WaitForTail(*other, 3, 1)) << "the service still reads its own socket";
    std::vector<std::string> c = vtest::Words(other->Ask("counters"));
    ASSERT_EQ(c.size(), 8u);
    EXPECT_EQ(c[1], "1") << "running";

    owner->Kill(SIGKILL);
    c = vtest::Words(other->Ask("counters"));
    ASSERT_EQ(c.size(), 8u);
    EXPECT_EQ(c[0], "1");
    EXPECT_EQ(c[1], "0") << "a killed owner's service does not run";
    EXPECT_EQ(c[2], "0");
    Quit(*other);
}

// A reader of 32 threads is killed while they wait: its slots of the
// message queue are taken back by the next waiter, who sleeps in one.
TEST_F(StationTest, WaiterSlotsOfAKilledReaderAreTakenBack) {
    Configure(kLoopbackConfig);
    auto owner = Load();
    auto victim = Load();
    auto reader = Load();
    ASSERT_EQ(owner->AskInt("create 5 0"), 1);
    SharedBlock block;
    ASSERT_NE(block.State, nullptr);
    const veltram::QueueDesc* q = block.State->Queues;
    uint32_t trailer = veltram::QueueRegionLength(veltram::kReservedBlocks, q[0].Size, q[1].Size, q[2].Size);
    int rfd = shm_open("/brdcastmem", O_RDWR, 0);
    ASSERT_GE(rfd, 0);
    size_t length = trailer + sizeof(veltram::QueueWaitTable);
    void* region = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, rfd, 0);
    close(rfd);
    ASSERT_NE(region, MAP_FAILED);
    auto* table = reinterpret_cast<veltram::QueueWaitTable*>(static_cast<uint8_t*>(region) + trailer);

    EXPECT_EQ(victim->Ask("waiters 3 32 60000"), "started");
    for (int i = 0; i < 200 && __atomic_load_n(&table->Claimed[3], __ATOMIC_ACQUIRE) != ~0u; i++)
        vtest::SleepMs(10);
    ASSERT_EQ(table->Claimed[3], ~0u);
    victim->Kill(SIGKILL);

    std::string woken;
    std::thread waiter([&] { woken = reader->Ask("wait 3 0 5000", 10000); });
    bool slept = false;
    for (int i = 0; i < 200 && !slept; i++) {
        for (uint32_t w : table->Waiter[3]) slept = slept || w == static_cast<uint32_t>(reader->Pid());
        if (!slept) vtest::SleepMs(10);
    }
    EXPECT_TRUE(slept) << "the waiter took back a dead slot";
    EXPECT_EQ(owner->AskInt("send 65535 5 512 0 0 4869"), 1);
    waiter.join();
    EXPECT_EQ(vtest::Words(woken).at(0), "1") << woken;
    munmap(region, length);
    EXPECT_EQ(owner->AskInt("delete 5"), 1);
    Quit(*reader);
    Quit(*owner);
}

// Values the library refuses, each named in a notice, on a real process.
TEST_F(StationTest, RefusedValuesAreNamedAndReplaced) {
    struct Case {
        const char* Settings;
        const char* Notice;
        const char* Ask;
        const char* Answer;
    };
    const std::string nets =
        "Node_SingleComputer=1\nIPAddress_Mask1=255.0.0.0\nIPAddress_Mask2=255.0.0.0\n"
        "IPAddress_Net2=127.0.0.1\n";
    const Case cases[] = {
        {"IPAddress_Net1=127.0.0.1\nIPAddress_BasePort=65535\n", "IPAddress_BasePort=65535", "create 5 0", "1"},
        {"IPAddress_Net1=127.0.0.1\nNetType=5\n", "NetType=5", "nettype 0", "0"},
        {"IPAddress_Net1=127.0.0.1\nNetType=65535\n", "NetType=65535", "nettype 0", "0"},
        {"IPAddress_Net1=999.0.0.1\n", "IPAddress_Net1: \"999.0.0.1\" is not an IPv4 address", "create 5 0", "1"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Settings);
        vtest::Run("rm -f " + Path("notices"));
        Configure(nets + k.Settings);
        auto p = Load();
        EXPECT_EQ(p->Ask(k.Ask), k.Answer);
        std::string notices = vtest::ReadFile(Path("notices"));
        EXPECT_NE(notices.find(k.Notice), std::string::npos) << notices;
        if (std::string(k.Ask) == "create 5 0") {
            EXPECT_EQ(p->AskInt("delete 5"), 1);
        }
        Quit(*p);
        // The next case is a fresh computer's first load.
        vtest::Run("rm -f /dev/shm/veltram.* /dev/shm/brdcastmem");
    }
}

// Nets A and B to a peer computer: veth pairs va-vb (198.51.100.0/24) and
// vc-vd (203.0.113.0/24), the peer's ends in the peer's own namespace.
class NetworkTest : public StationTest {
protected:
    void SetUp() override {
        StationTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(peer_.Start({VELTRAM_HELPER, "peer"}));
        std::vector<std::string> ready = vtest::Words(peer_.ReadLine());
        ASSERT_EQ(ready.size(), 2u);
        ASSERT_EQ(ready[0], "ready");
        std::string pid = ready[1];
        std::string inPeer = "nsenter -t " + pid + " -n ";
        const char* commands[] = {
            "ip link add va type veth peer name vb netns PID",
            "ip link add vc type veth peer name vd netns PID",
            "ip addr add 198.51.100.1/24 dev va", "ip addr add 203.0.113.1/24 dev vc",
            "ip link set va up", "ip link set vc up",
            "PEER ip link set lo up", "PEER ip addr add 198.51.100.2/24 dev vb",
            "PEER ip addr add 203.0.113.2/24 dev vd", "PEER ip link set vb up", "PEER ip link set vd up",
        };
        for (std::string c : commands) {
            size_t at = c.find("PID");
            if (at != std::string::npos) c.replace(at, 3, pid);
            if (c.rfind("PEER ", 0) == 0) c = inPeer + c.substr(5);
            ASSERT_EQ(vtest::Run(c), 0) << c;
        }
        Configure(
            "IPAddress_Net1=198.51.100.1\nIPAddress_Mask1=255.255.255.0\n"
            "IPAddress_Net2=203.0.113.1\nIPAddress_Mask2=255.255.255.0\n"
            "Node_SingleComputer=1\n");
    }

    void TearDown() override {
        // The veth pairs go with the namespaces, when their last process ends.
        peer_.Kill(SIGKILL);
        StationTest::TearDown();
    }

    Process peer_;
};

TEST_F(NetworkTest, BroadcastsOnTheConfiguredNetAreReceived) {
    auto station = Load();
    ASSERT_EQ(station->AskInt("create 5 0"), 1);

    struct Case {
        const char* From;
        const char* To;
        int Port;
        int Net;   // whose RecvCount it raises, -1 for neither
    } cases[] = {
        {"198.51.100.2", "198.51.100.255", 3300, 0},    // net A, subnet-directed
        {"198.51.100.2", "255.255.255.255", 3300, 0},   // net A, all-ones
        {"198.51.100.2", "198.51.100.1", 3300, 0},      // net A, to its address
        {"203.0.113.2", "203.0.113.255", 3301, 1},      // net B
        {"203.0.113.2", "255.255.255.255", 3301, 1},
        {"198.51.100.2", "198.51.100.255", 3301, -1},   // net B's port on net A's wire
    };
    int expected[2] = {0, 0};
    uint16_t seq = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.To) + ":" + std::to_string(c.Port));
        std::string d = Datagram(seq++, 0xFFFF, 9, 3, 20, 0x11);
        EXPECT_EQ(peer_.AskInt(std::string("send ") + c.From + " " + c.To + " " + std::to_string(c.Port) +
                               " " + Hex(d)),
                  static_cast<int>(d.size()));
        if (c.Net >= 0) expected[c.Net]++;
        // Each datagram is counted before the next one goes.
        bool counted = false;
        for (int i = 0; i < 100 && !counted; i++) {
            counted = RecvCount(*station, 0) == expected[0] && RecvCount(*station, 1) == expected[1];
            if (!counted) vtest::SleepMs(10);
        }
        if (c.Net < 0) vtest::SleepMs(200);
        EXPECT_EQ(RecvCount(*station, 0), expected[0]);
        EXPECT_EQ(RecvCount(*station, 1), expected[1]);
    }
    // Every one received was new (its own Seq) and filed.
    EXPECT_EQ(station->AskInt("tail 0"), 5);
    EXPECT_EQ(station->AskInt("delete 5"), 1);
    Quit(*station);
}

TEST_F(NetworkTest, NetaAndNetbAreTheHostsAddressesInLookupOrder) {
    // This computer's name and its addresses, the second net's first.
    ASSERT_EQ(sethostname("station12", 9), 0);
    vtest::WriteFile(Path("hosts"), "127.0.0.1 localhost\n203.0.113.1 station12\n198.51.100.1 station12\n");
    ASSERT_EQ(mount(Path("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    Configure("IPAddress_Net1=NETA\nIPAddress_Mask1=255.255.255.0\n"
              "IPAddress_Net2=netb\nIPAddress_Mask2=255.255.255.0\n");
    auto station = Load();
    EXPECT_EQ(station->AskInt("create 5 0"), 1);
    EXPECT_EQ(vtest::Words(station->Ask("status 0")).at(6), "ip=203.0.113.1");
    EXPECT_EQ(vtest::Words(station->Ask("status 1")).at(6), "ip=198.51.100.1");
    // Both nets opened on those addresses.
    EXPECT_EQ(station->AskInt("send 65535 5 5 0 0 00"), 1);
    std::vector<std::string> a = vtest::Words(station->Ask("status 0"));
    std::vector<std::string> b = vtest::Words(station->Ask("status 1"));
    EXPECT_EQ(a.at(5), "1");
    EXPECT_EQ(b.at(5), "1");
    EXPECT_EQ(station->AskInt("delete 5"), 1);
    Quit(*station);
}

TEST_F(NetworkTest, NonOwnerSendsTheSameDatagramFromTheNetsAddress) {
    ASSERT_EQ(peer_.Ask("listen 3300"), "0");
    ASSERT_EQ(peer_.Ask("listen 3301"), "1");
    auto owner = Load();
    ASSERT_EQ(owner->AskInt("create 5 0"), 1);
    auto other = Load();

    // What the peer receives: source address, port, destination, length, bytes.
    std::vector<std::string> seen[2][2];
    Process* senders[2] = {owner.get(), other.get()};
    for (int s = 0; s < 2; s++) {
        ASSERT_EQ(senders[s]->AskInt("send 65535 7 600 3 4 0102030405"), 1);
        for (int net = 0; net < 2; net++) {
            seen[s][net] = vtest::Words(peer_.Ask("recv " + std::to_string(net) + " 3000"));
            ASSERT_EQ(seen[s][net].size(), 5u) << "sender " << s << " net " << net;
        }
    }
    const char* address[2] = {"198.51.100.1", "203.0.113.1"};
    const char* broadcast[2] = {"198.51.100.255", "203.0.113.255"};
    for (int net = 0; net < 2; net++) {
        for (int s = 0; s < 2; s++) {
            EXPECT_EQ(seen[s][net][0], address[net]);
            EXPECT_EQ(seen[s][net][2], broadcast[net]);
            EXPECT_EQ(seen[s][net][3], "21");
        }
        // The owner sends from the net's port; another process's own socket's port is
        // the system's choice, which no receiver looks at.
        EXPECT_EQ(seen[0][net][1], std::to_string(3300 + net));
        // Byte for byte the same but for the Seq (one more for the second).
        std::string first = seen[0][net][4], second = seen[1][net][4];
        ASSERT_EQ(first.size(), second.size());
        EXPECT_EQ(first.substr(4), second.substr(4));
        EXPECT_EQ(first.substr(0, 4), "0000");
        EXPECT_EQ(second.substr(0, 4), "0100");
    }
    // Both came back to the owner and were filed.
    EXPECT_TRUE(WaitForTail(*owner, 3, 2));
    Quit(*other);
    EXPECT_EQ(owner->AskInt("delete 5"), 1);
    Quit(*owner);
}

}  // namespace

namespace {

// LinkState of a net as a process's GetNetStatus reports it; -1 when not answered.
int LinkState(Process& p, int net) {
    std::vector<std::string> w = vtest::Words(p.Ask("status " + std::to_string(net)));
    return w.size() > 3 && w[0] == "1" ? atoi(w[3].c_str()) : -1;
}

TEST_F(NetworkTest, StationComesBackAfterAStopAndAfterAKill) {
    ASSERT_EQ(peer_.Ask("listen 3300"), "0");
    ASSERT_EQ(peer_.Ask("listen 3301"), "1");
    auto reader = Load();
    const char* peer[2] = {"198.51.100.2", "203.0.113.2"};
    const char* broadcast[2] = {"198.51.100.255", "203.0.113.255"};
    uint16_t seq = 1;

    struct Way {
        const char* Name;
        bool Kill;
    } ways[] = {{"first start", false}, {"after a stop", false}, {"after a kill", true}};
    std::unique_ptr<Process> station;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.Name);
        if (station) {
            if (way.Kill) {
                station->Kill(SIGKILL);
            } else {
                EXPECT_EQ(station->AskInt("delete 5"), 1);
                Quit(*station);
            }
            // Nothing runs: the reader sees both links down and cannot send.
            EXPECT_EQ(LinkState(*reader, 0), 255);
            EXPECT_EQ(LinkState(*reader, 1), 255);
            EXPECT_EQ(reader->AskInt("send 65535 6 5 0 0 00"), 0);
        }
        station = Load();
        ASSERT_EQ(station->AskInt("create 5 0"), 1);

        // The peer's traffic on both nets brings both links up.
        bool up = false;
        for (int i = 0; i < 40 && !up; i++) {
            for (int net = 0; net < 2; net++) {
                std::string d = Datagram(seq, 0xFFFF, 9, 5, 0, 0);
                peer_.Ask(std::string("send ") + peer[net] + " " + broadcast[net] + " " +
                          std::to_string(3300 + net) + " " + Hex(d));
            }
            seq++;
            up = LinkState(*reader, 0) == 0 && LinkState(*reader, 1) == 0;
            if (!up) vtest::SleepMs(100);
        }
        EXPECT_TRUE(up);

        // One packet on both nets is filed once.
        int tail = reader->AskInt("tail 3");
        std::string d = Datagram(seq++, 0xFFFF, 9, 512, 4, 0x42);
        for (int net = 0; net < 2; net++)
            EXPECT_EQ(peer_.AskInt(std::string("send ") + peer[net] + " " + broadcast[net] + " " +
                                   std::to_string(3300 + net) + " " + Hex(d)),
                      20);
        EXPECT_TRUE(WaitForTail(*reader, 3, tail + 1));
        vtest::SleepMs(200);
        EXPECT_EQ(reader->AskInt("tail 3"), tail + 1);
        EXPECT_EQ(reader->Ask("data 3 " + std::to_string(tail)), "1 65535 9 4 512 0 0 42424242");

        // Its own packet goes out on both nets, from the nets' addresses.
        ASSERT_EQ(station->AskInt("send 65535 5 512 7 0 0102"), 1);
        const char* address[2] = {"198.51.100.1", "203.0.113.1"};
        for (int net = 0; net < 2; net++) {
            bool seen = false;
            // The peer hears its own broadcasts too: those are passed over.
            for (int i = 0; i < 100 && !seen; i++) {
                std::vector<std::string> got = vtest::Words(peer_.Ask("recv " + std::to_string(net) + " 5000"));
                if (got.size() != 5) break;
                seen = got[0] == address[net] && got[3] == "18";
            }
            EXPECT_TRUE(seen) << "net " << net;
        }
    }
    EXPECT_EQ(station->AskInt("delete 5"), 1);
    Quit(*station);
    Quit(*reader);
}

// A station stopped and started again, with an application keeping the
// library loaded all the while, binds net B to its corrected address: each
// start of the service reads the addresses afresh.
TEST_F(NetworkTest, ARestartTakesACorrectedAddressWhileAnApplicationStaysAttached) {
    ASSERT_EQ(peer_.Ask("listen 3301"), "0");
    const std::string good =
        "IPAddress_Net1=198.51.100.1\nIPAddress_Mask1=255.255.255.0\n"
        "IPAddress_Net2=203.0.113.1\nIPAddress_Mask2=255.255.255.0\nNode_SingleComputer=1\n";
    std::string wrong = good;
    wrong.replace(wrong.find("203.0.113.1"), 11, "203.0.113.9");
    Configure(wrong);
    auto application = Load();
    auto station = Load();
    ASSERT_EQ(station->AskInt("create 5 0"), 1);
    EXPECT_NE(application->Ask("status 1").find("ip=203.0.113.9 "), std::string::npos);
    ASSERT_EQ(station->AskInt("delete 5"), 1);
    Quit(*station);

    Configure(good);
    station = Load();
    ASSERT_EQ(station->AskInt("create 5 0"), 1);
    EXPECT_NE(application->Ask("status 1").find("ip=203.0.113.1 "), std::string::npos)
        << application->Ask("status 1");
    // The application's packet leaves on net B from the corrected address.
    ASSERT_EQ(application->AskInt("send 65535 5 512 7 0 0102"), 1);
    bool seen = false;
    for (int i = 0; i < 100 && !seen; i++) {
        std::vector<std::string> got = vtest::Words(peer_.Ask("recv 0 2000"));
        if (got.size() != 5) break;
        seen = got[0] == "203.0.113.1" && got[3] == "18";
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(station->AskInt("delete 5"), 1);
    Quit(*station);
    Quit(*application);
}

// Another user's objects in /dev/shm, in the test's own namespaces.
class ForeignObjectTest : public StationTest {
protected:
    void SetUp() override {
        StationTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (vtest::Run("id nobody") != 0 || vtest::Run("command -v setpriv") != 0)
            GTEST_SKIP() << "needs the user nobody and setpriv";
        Configure(kLoopbackConfig);
        // The other users run copies in the test's own folder: the build's
        // may lie in a home only its owner can enter (a clone in /root).
        ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
        helper_ = Path("helper");
        library_ = Path("libveltram.so");
        ASSERT_EQ(vtest::Run(std::string("install -m 0755 ") + VELTRAM_HELPER + " " + helper_), 0);
        ASSERT_EQ(vtest::Run(std::string("install -m 0755 ") + VELTRAM_LIBRARY + " " + library_), 0);
    }

    std::string helper_, library_;

    // A process of the user nobody that makes `path` and holds a lock on it.
    std::unique_ptr<Process> Hold(const std::string& path, const char* type) {
        auto p = std::make_unique<Process>();
        EXPECT_TRUE(p->Start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              helper_, "hold", path, type}));
        std::string ready = p->ReadLine();
        EXPECT_EQ(ready.rfind("ready ", 0), 0u) << ready;
        return p;
    }

    static uid_t OwnerOf(const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
    }
    static mode_t ModeOf(const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    // The service starts and files its own broadcast.
    void ExpectWorkingStation(Process& station) {
        ASSERT_EQ(station.AskInt("create 5 0"), 1);
        EXPECT_EQ(station.AskInt("send 65535 5 512 0 0 4869"), 1);
        EXPECT_TRUE(WaitForTail(station, 3, 1));
        EXPECT_EQ(station.AskInt("delete 5"), 1);
    }
};

TEST_F(ForeignObjectTest, RootReplacesAnotherUsersObjectsAndStarts) {
    struct Case {
        const char* Object;
        const char* Lock;   // "" for none, "r" or "w"
        bool Noticed;       // a fresh block's region goes without a word
    } cases[] = {
        {"veltram.node", "", true}, {"veltram.node", "r", true},  {"veltram.lock", "", true},
        {"veltram.lock", "r", true}, {"veltram.owner", "w", true}, {"brdcastmem", "r", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Object) + " " + c.Lock);
        std::string path = std::string("/dev/shm/") + c.Object;
        auto holder = Hold(path, c.Lock[0] ? c.Lock : "r");
        if (!c.Lock[0]) holder.reset();   // planted, left unlocked
        ASSERT_EQ(OwnerOf(path), 65534u);

        auto station = Load();
        EXPECT_EQ(station->AskInt("users"), 1);
        ExpectWorkingStation(*station);
        // Made anew for root and its group only; the planted one was not
        // used. The owner's mark is root's alone, what steers the station
        // the group's to read only.
        EXPECT_EQ(OwnerOf(path), 0u);
        const std::pair<const char*, mode_t> modes[] = {{"veltram.node", 0660},
                                                        {"veltram.lock", 0660},
                                                        {"veltram.owner", 0600},
                                                        {"veltram.steer", 0640},
                                                        {"brdcastmem", 0660}};
        for (const auto& own : modes)
            EXPECT_EQ(ModeOf(std::string("/dev/shm/") + own.first), own.second) << own.first;
        std::vector<std::string> said;
        if (c.Noticed) said.push_back(path + " belonged to nobody (uid 65534): removed and made anew");
        EXPECT_EQ(NoticeLines(), said);
        Quit(*station);
        holder.reset();
        unlink(Path("notices").c_str());
        for (const char* own : {"veltram.lock", "veltram.owner", "veltram.steer"})
            unlink((std::string("/dev/shm/") + own).c_str());
    }
}

TEST_F(ForeignObjectTest, AnotherUserRefusesObjectsItDoesNotOwn) {
    // The station's processes of another user (uid 4242) find the objects
    // nobody planted: they refuse them, say so, and answer as an inert library.
    chmod(dir_.c_str(), 0755);
    Configure("");
    chmod(Path("veltram.conf").c_str(), 0644);
    auto holder = Hold("/dev/shm/veltram.node", "r");
    const std::string notices = "/dev/shm/notices-4242";
    auto p = std::make_unique<Process>();
    ASSERT_TRUE(p->Start({"/usr/bin/setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", helper_,
                          "app", library_},
                         {"VELTRAM_CONFIG=" + Path("veltram.conf"), "VELTRAM_NOTICES=" + notices}));
    EXPECT_EQ(p->ReadLine().rfind("ready ", 0), 0u);
    EXPECT_EQ(p->AskInt("users"), 0);
    EXPECT_EQ(p->AskInt("create 5 0"), 0);
    EXPECT_EQ(OwnerOf("/dev/shm/veltram.node"), 65534u);
    std::string text = vtest::ReadFile(notices);
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "/dev/shm/veltram.node belongs to nobody (uid 65534), not to this user or root: not used");
    Quit(*p);
}

TEST_F(ForeignObjectTest, AUserOutsideTheStationsGroupIsToldOfVeltramGroup) {
    // Root's station made the objects, mode 0660 in root's group; an
    // application of another user cannot open them and learns what to do.
    chmod(dir_.c_str(), 0755);
    chmod(Path("veltram.conf").c_str(), 0644);
    auto station = Load();
    ASSERT_EQ(station->AskInt("users"), 1);
    const std::string notices = "/dev/shm/notices-4242";
    auto p = std::make_unique<Process>();
    ASSERT_TRUE(p->Start({"/usr/bin/setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", helper_,
                          "app", library_},
                         {"VELTRAM_CONFIG=" + Path("veltram.conf"), "VELTRAM_NOTICES=" + notices}));
    EXPECT_EQ(p->ReadLine().rfind("ready ", 0), 0u);
    EXPECT_EQ(p->AskInt("users"), 0);
    std::string text = vtest::ReadFile(notices);
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "/dev/shm/veltram.lock cannot be opened: Permission denied, owner root (uid 0), group "
              "root: put this user in that group, or start the station with VELTRAM_GROUP naming "
              "one of this user's");
    Quit(*p);
    Quit(*station);
}

TEST_F(ForeignObjectTest, SymbolicLinkInPlaceOfTheNoticesFileIsNotFollowed) {
    const std::string target = Path("target");
    vtest::WriteFile(target, "kept\n");
    const std::string link = "/dev/shm/notices-link";
    ASSERT_EQ(vtest::Run("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ln -s " + target + " " + link), 0);
    auto station = std::make_unique<Process>();
    std::vector<std::string> env = {"VELTRAM_CONFIG=" + Path("veltram.conf"), "VELTRAM_NOTICES=" + link};
    ASSERT_TRUE(station->Start({VELTRAM_HELPER, "app", VELTRAM_LIBRARY}, env));
    ASSERT_EQ(station->ReadLine().rfind("ready ", 0), 0u);
    ASSERT_EQ(station->AskInt("create 5 0"), 1);
    EXPECT_EQ(station->AskInt("create 5 0"), 0);   // a notice: not written through the link
    EXPECT_EQ(vtest::ReadFile(target), "kept\n");
    EXPECT_EQ(station->AskInt("delete 5"), 1);
    Quit(*station);
}

}  // namespace

namespace {

TEST_F(StationTest, StalledLoadSaysSoAndALaterCallLoads) {
    // Another process sits on the load lock: the load gives up, says why,
    // and the library answers as an inert one meanwhile.
    auto stalled = std::make_unique<Process>();
    ASSERT_TRUE(stalled->Start({VELTRAM_HELPER, "hold", "/dev/shm/veltram.lock", "w"}));
    std::vector<std::string> ready = vtest::Words(stalled->ReadLine());
    ASSERT_EQ(ready.size(), 2u);
    auto p = std::make_unique<Process>();
    ASSERT_TRUE(p->Start({VELTRAM_HELPER, "app", VELTRAM_LIBRARY}, Env()));
    ASSERT_EQ(p->ReadLine(20000).rfind("ready ", 0), 0u);
    EXPECT_EQ(p->AskInt("users"), 0);
    EXPECT_EQ(NoticeLines(), std::vector<std::string>{"/dev/shm/veltram.lock has been held by process " + ready[1] +
                                                      " for more than 10 seconds: the library is not set up yet, "
                                                      "and the next call tries again"});
    stalled.reset();
    // Once the lock is free, a later call sets the library up.
    int users = 0;
    for (int i = 0; i < 30 && users != 1; i++) {
        users = p->AskInt("users");
        if (users != 1) vtest::SleepMs(100);
    }
    EXPECT_EQ(users, 1);
    EXPECT_EQ(p->AskInt("size 3"), 512);
    EXPECT_EQ(NoticeLines().size(), 1u);
    Quit(*p);
    EXPECT_FALSE(BlockExists());
}

}  // namespace
