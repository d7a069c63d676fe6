// A hostile member of the station's group and a user outside it, both made
// by the test, against the station's objects in /dev/shm: what each attack
// does to a station that runs, and what the station says of it.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <sstream>

#include "shared/node_state.h"
#include "test_support.h"
#include "veltram.h"

namespace {

using veltram::SharedNodeState;
using vtest::Process;

constexpr const char* kConfig =
    "Node_SingleComputer=1\n"
    "IPAddress_Net1=127.0.0.1\nIPAddress_Mask1=255.0.0.0\n"
    "IPAddress_Net2=127.0.0.1\nIPAddress_Mask2=255.0.0.0\n";

// useradd and groupadd wait for no lock: another test of the machine may
// hold /etc/passwd for a moment.
int RunRetried(const std::string& command) {
    int status = -1;
    for (int i = 0; i < 50 && status != 0; i++) {
        status = vtest::Run(command + " 2>/dev/null");
        if (status != 0) vtest::SleepMs(100);
    }
    return status;
}

class SharedMemoryTest : public vtest::ComputerTest {
protected:
    void SetUp() override {
        ComputerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (vtest::Run("command -v useradd groupadd setpriv") != 0)
            GTEST_SKIP() << "needs useradd, groupadd and setpriv";
        std::string tag = std::to_string(getpid() % 100000);
        group_ = "vtshm" + tag;
        member_ = "vtshmm" + tag;
        outsider_ = "vtshmo" + tag;
        ASSERT_EQ(RunRetried("groupadd " + group_), 0);
        madeGroup_ = true;
        ASSERT_EQ(RunRetried("useradd -M -N -s /usr/sbin/nologin -G " + group_ + " " + member_), 0);
        madeMember_ = true;
        ASSERT_EQ(RunRetried("useradd -M -N -s /usr/sbin/nologin " + outsider_), 0);
        madeOutsider_ = true;
        // The users run copies in the test's folder, and read its settings.
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        vtest::WriteFile(Path("veltram.conf"), kConfig);
        helper_ = Path("helper");
        library_ = Path("libveltram.so");
        ASSERT_EQ(vtest::Run(std::string("install -m 0755 ") + VELTRAM_HELPER + " " + helper_), 0);
        ASSERT_EQ(vtest::Run(std::string("install -m 0755 ") + VELTRAM_LIBRARY + " " + library_), 0);
    }

    void TearDown() override {
        // Every process of the users ends with the test's folder; the users
        // go also when the test failed.
        processes_.clear();
        if (madeMember_) RunRetried("userdel " + member_);
        if (madeOutsider_) RunRetried("userdel " + outsider_);
        if (madeGroup_) RunRetried("groupdel " + group_);
        ComputerTest::TearDown();
    }

    std::vector<std::string> Env(const std::string& notices, bool group = true) const {
        std::vector<std::string> env = {"VELTRAM_CONFIG=" + Path("veltram.conf"),
                                        "VELTRAM_NOTICES=" + notices};
        if (group) env.push_back("VELTRAM_GROUP=" + group_);
        return env;
    }

    // Runs `args` as `user` (with its groups), or as root for "".
    Process* Start(const std::string& user, std::vector<std::string> args,
                   const std::vector<std::string>& env) {
        if (!user.empty()) {
            passwd* pw = getpwnam(user.c_str());
            EXPECT_NE(pw, nullptr);
            if (!pw) return nullptr;
            args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(pw->pw_uid),
                                       "--regid=" + std::to_string(pw->pw_gid), "--init-groups"});
        }
        processes_.push_back(std::make_unique<Process>());
        Process* p = processes_.back().get();
        EXPECT_TRUE(p->Start(args, env));
        return p;
    }

    // The station: root, with the library loaded and the service running
    // for node 5.
    Process* Station() {
        Process* p = Start("", {helper_, "app", library_}, Env(Path("notices")));
        EXPECT_EQ(p->ReadLine().rfind("ready ", 0), 0u);
        EXPECT_EQ(p->AskInt("create 5 0"), 1);
        return p;
    }

    // An application of the group member.
    Process* Application(int readyMs = 10000) {
        Process* p = Start(member_, {helper_, "app", library_}, Env("/dev/shm/notices-member"));
        EXPECT_EQ(p->ReadLine(readyMs).rfind("ready ", 0), 0u);
        return p;
    }

    // The group member's hand on the objects.
    Process* Hostile() { return Start(member_, {helper_, "shm"}, {}); }

    static std::vector<std::string> Lines(const std::string& path) {
        std::vector<std::string> lines;
        std::istringstream in(vtest::ReadFile(path));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // A packet sent by `sender` is filed by the station: its own copy came back.
    static bool Filed(Process& station, Process& sender) {
        int before = station.AskInt("tail 3");
        if (sender.AskInt("send 65535 5 512 0 0 4869") != 1) return false;
        for (int i = 0; i < 100; i++) {
            if (station.AskInt("tail 3") != before) return true;
            vtest::SleepMs(20);
        }
        return false;
    }

    // "running restored words" once the service's tick has had a look.
    static std::vector<std::string> RestoredAfterTick(Process& p) {
        std::vector<std::string> w;
        for (int i = 0; i < 40; i++) {
            w = vtest::Words(p.Ask("restored"));
            if (w.size() == 3 && w[1] != "0") break;
            vtest::SleepMs(100);
        }
        return w;
    }

    static uint64_t Word(size_t offset, size_t width) {
        uint64_t v = 0;
        int fd = open("/dev/shm/veltram.node", O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && pread(fd, &v, width, static_cast<off_t>(offset)) != static_cast<ssize_t>(width)) v = ~0ull;
        if (fd >= 0) close(fd);
        return v;
    }

    static gid_t GroupOf(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_gid : static_cast<gid_t>(-1);
    }
    static mode_t ModeOf(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    gid_t StationGid() const {
        group* g = getgrnam(group_.c_str());
        return g ? g->gr_gid : static_cast<gid_t>(-1);
    }

    std::string group_, member_, outsider_, helper_, library_;
    bool madeGroup_ = false, madeMember_ = false, madeOutsider_ = false;
    std::vector<std::unique_ptr<Process>> processes_;
};

// 192.0.2.1 (no route in the test's computer) as the two words hold it.
constexpr uint64_t kElsewhere = 0x010200C0u;

// A word of the shared block that steers the station, rewritten by the
// member: the sends of the member's application still go where the owner
// said, the owner puts the word back on its next tick, counts it and names it.
TEST_F(SharedMemoryTest, WordsThatSteerAreRestoredCountedAndNamed) {
    constexpr size_t kNetB = sizeof(veltram::NetSocket);
    struct Case {
        const char* Attack;
        size_t Offset, Width;
        uint64_t Value;
        size_t Also;      // the same word this far on as well, 0 for none
        unsigned Named;   // VELTRAM_RESTORED_...
    } cases[] = {
        {"both nets' broadcast addresses", offsetof(SharedNodeState, NetSockets[0].BroadcastAddr.Addr),
         4, kElsewhere, kNetB, VELTRAM_RESTORED_BROADCAST_A | VELTRAM_RESTORED_BROADCAST_B},
        {"net B's broadcast address", offsetof(SharedNodeState, NetSockets[1].BroadcastAddr.Addr), 4,
         kElsewhere, 0, VELTRAM_RESTORED_BROADCAST_B},
        {"the owner set to 0", offsetof(SharedNodeState, ServiceOwner), 8, 0, 0, VELTRAM_RESTORED_OWNER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Attack);
        Process* station = Station();
        Process* application = Application();
        Process* hostile = Hostile();
        uint64_t kept = Word(c.Offset, c.Width);
        for (size_t at : {c.Offset, c.Also ? c.Offset + c.Also : 0}) {
            if (at) {
                ASSERT_EQ(hostile->Ask("poke veltram.node " + std::to_string(at) + " " +
                                       std::to_string(c.Width) + " " + std::to_string(c.Value)),
                          "0");
            }
        }
        EXPECT_TRUE(Filed(*station, *application)) << "the send went where the owner said";
        std::vector<std::string> w = RestoredAfterTick(*application);
        ASSERT_EQ(w.size(), 3u);
        EXPECT_EQ(w[0], "1") << "still running";
        EXPECT_GE(atoi(w[1].c_str()), 1);
        EXPECT_EQ(static_cast<unsigned>(atoi(w[2].c_str())), c.Named);
        EXPECT_EQ(Word(c.Offset, c.Width), kept);
        EXPECT_TRUE(Filed(*station, *station));
        // status says degraded, and why.
        vtest::Run("(" + std::string(VELTRAM_TOOL) + " status --config " + Path("veltram.conf") +
                   " >" + Path("status.out") + ")");
        std::string said = vtest::ReadFile(Path("status.out"));
        EXPECT_NE(said.find("degraded"), std::string::npos) << said;
        EXPECT_NE(said.find("shared words changed by another process, put back"), std::string::npos)
            << said;
        EXPECT_EQ(station->AskInt("delete 5"), 1);
        processes_.clear();
    }
}

// The member holds locks and sets words that hold others up: the station's
// registrations, restarts and loads are not held up for long.
TEST_F(SharedMemoryTest, AHostileHolderHoldsNothingUp) {
    // The node table's lock flipped every 0.5 ms takes a registration
    // no longer than its takeover (about 2 s; the answer waits for at most 10).
    {
        Process* station = Station();
        Process* hostile = Hostile();
        ASSERT_EQ(hostile->Ask("flip veltram.node " +
                               std::to_string(offsetof(SharedNodeState, NodeTableLock)) + " 111 222 500"),
                  "0");
        EXPECT_EQ(station->AskInt("create 13 0", 10000), 1);
        EXPECT_EQ(hostile->Ask("stop"), "0");
        EXPECT_EQ(station->AskInt("delete 13"), 1);
        EXPECT_EQ(station->AskInt("delete 5"), 1);
        processes_.clear();
    }
    // The owner's mark is the station's user's alone: the member can
    // neither open nor lock it. One it holds from a descriptor opened while
    // the group could (an older mark of mode 0660) does not keep the station
    // from starting again: the mark is made anew.
    {
        Process* station = Station();
        Process* hostile = Hostile();
        EXPECT_EQ(ModeOf("/dev/shm/veltram.owner"), 0600u);
        EXPECT_EQ(hostile->Ask("lock veltram.owner"), "error Permission denied");
        ASSERT_EQ(station->AskInt("delete 5"), 1);
        ASSERT_EQ(chmod("/dev/shm/veltram.owner", 0660), 0);
        ASSERT_EQ(hostile->Ask("lock veltram.owner"), "0");
        EXPECT_EQ(station->AskInt("create 5 0"), 1);
        EXPECT_EQ(ModeOf("/dev/shm/veltram.owner"), 0600u);
        Process* application = Application();
        EXPECT_TRUE(Filed(*station, *application));
        EXPECT_EQ(vtest::Words(application->Ask("restored"))[0], "1");
        EXPECT_EQ(station->AskInt("delete 5"), 1);
        processes_.clear();
    }
    // The first-load mark set by the member holds up no load (loads
    // come one at a time here) and names no process as the cause.
    {
        Process* station = Station();
        Process* hostile = Hostile();
        ASSERT_EQ(hostile->Ask("poke veltram.node " +
                               std::to_string(offsetof(SharedNodeState, FirstLoadPending)) + " 4 2"),
                  "0");
        unlink("/dev/shm/notices-member");
        int64_t before = vtest::NowMs();
        Process* application = Application(4000);
        EXPECT_LT(vtest::NowMs() - before, 4000);
        EXPECT_EQ(application->AskInt("users"), 2);
        EXPECT_EQ(Lines("/dev/shm/notices-member"),
                  std::vector<std::string>{
                      "The shared block marked a first load of the library as running, and none "
                      "finished (loads come one at a time here): the mark is cleared and this "
                      "process goes on with the settings in place"});
        EXPECT_EQ(Word(offsetof(SharedNodeState, FirstLoadPending), 4), 0u);
        EXPECT_EQ(station->AskInt("delete 5"), 1);
        processes_.clear();
    }
}

// A root process without VELTRAM_GROUP that merely looked first makes
// the objects in root's group; the station gives them its group, and the
// member's application loads beside it.
TEST_F(SharedMemoryTest, TheObjectsGetTheStationsGroupWhoeverMadeThem) {
    Process* first = Start("", {helper_, "app", library_}, Env(Path("notices-first"), false));
    ASSERT_EQ(first->ReadLine().rfind("ready ", 0), 0u);
    Process* station = Station();
    for (const char* name : {"veltram.node", "veltram.lock", "veltram.owner", "veltram.steer", "brdcastmem"})
        EXPECT_EQ(GroupOf(std::string("/dev/shm/") + name), StationGid()) << name;
    Process* application = Application();
    EXPECT_EQ(application->AskInt("users"), 3);
    EXPECT_TRUE(Filed(*station, *application));
    EXPECT_EQ(station->AskInt("delete 5"), 1);
}

// The region cut short under a running station by the member,
// and /dev/shm filled by a user outside the group.
TEST_F(SharedMemoryTest, ARegionCutShortOrNoRoomForItIsSaidNotABusError) {
    // The tool's station stops with exit status 1, a line and a notice
    // that say why; the station started again makes the region whole.
    {
        const std::string notices = Path("notices-station");
        Process* station = Start("", {VELTRAM_TOOL, "station", "--node", "5"}, Env(notices));
        ASSERT_EQ(station->ReadLine(), "ready");
        Process* application = Application();
        // A watch that waits meanwhile, its standard error kept.
        Process* watch = Start("", {"/bin/sh", "-c",
                                    std::string(VELTRAM_TOOL) + " watch msg --count 1 --timeout 20 2>" +
                                        Path("watch.err")},
                               Env(Path("notices-watch")));
        vtest::SleepMs(300);
        struct stat whole {};
        ASSERT_EQ(stat("/dev/shm/brdcastmem", &whole), 0);
        Process* hostile = Hostile();
        ASSERT_EQ(hostile->Ask("truncate brdcastmem 0"), "0");
        EXPECT_EQ(application->AskInt("send 65535 5 512 0 0 4869"), 1);
        EXPECT_EQ(station->Wait(10000), 1);
        std::vector<std::string> said = Lines(notices);
        ASSERT_FALSE(said.empty());
        EXPECT_NE(said.back().find("was cut short by another process"), std::string::npos) << said.back();

        Process* again = Start("", {helper_, "app", library_}, Env(Path("notices")));
        ASSERT_EQ(again->ReadLine().rfind("ready ", 0), 0u);
        ASSERT_EQ(again->AskInt("create 5 0"), 1);
        struct stat now {};
        ASSERT_EQ(stat("/dev/shm/brdcastmem", &now), 0);
        EXPECT_EQ(now.st_size, whole.st_size);
        EXPECT_TRUE(Filed(*again, *application));
        // The watch ended with a reason, or read on once the region was whole.
        int watched = watch->Wait(25000);
        std::string why = vtest::ReadFile(Path("watch.err"));
        EXPECT_TRUE(watched == 0 || (watched == 1 && why.find("was cut short") != std::string::npos))
            << watched << " " << why;
        EXPECT_EQ(again->AskInt("delete 5"), 1);
        processes_.clear();
    }
    // With /dev/shm full, a fresh station and `veltram status` refuse
    // with the reason, and no process ends by a bus error.
    {
        for (const char* name : {"veltram.node", "veltram.lock", "veltram.owner", "veltram.steer", "brdcastmem"})
            unlink((std::string("/dev/shm/") + name).c_str());
        passwd* pw = getpwnam(outsider_.c_str());
        ASSERT_NE(pw, nullptr);
        std::string as = "/usr/bin/setpriv --reuid=" + std::to_string(pw->pw_uid) +
                         " --regid=" + std::to_string(pw->pw_gid) + " --clear-groups ";
        // Room for the block and its locks, none for the region.
        ASSERT_EQ(vtest::Run(as + "fallocate -l 256k /dev/shm/spare"), 0);
        vtest::Run(as + "dd if=/dev/zero of=/dev/shm/fill bs=1M 2>/dev/null");
        ASSERT_EQ(unlink("/dev/shm/spare"), 0);

        Process* station = Start("", {helper_, "app", library_}, Env(Path("notices-full")));
        ASSERT_EQ(station->ReadLine().rfind("ready ", 0), 0u);
        EXPECT_EQ(station->AskInt("size 3"), 0) << "no queues";
        std::vector<std::string> said = Lines(Path("notices-full"));
        ASSERT_FALSE(said.empty());
        EXPECT_NE(said[0].find("/dev/shm/brdcastmem cannot be made:"), std::string::npos) << said[0];
        EXPECT_NE(said[0].find("No space left on device"), std::string::npos) << said[0];
        EXPECT_EQ(station->Ask("exit"), "bye");
        EXPECT_EQ(station->Wait(), 0);

        // Nothing at all left: the block itself cannot be had.
        vtest::Run(as + "dd if=/dev/zero of=/dev/shm/fill2 bs=4k 2>/dev/null");
        for (const char* name : {"veltram.node", "veltram.lock", "veltram.owner", "brdcastmem"})
            unlink((std::string("/dev/shm/") + name).c_str());
        vtest::Run(as + "dd if=/dev/zero of=/dev/shm/fill3 bs=4k 2>/dev/null");
        std::string command = "(" + std::string(VELTRAM_TOOL) + " status --config " +
                              Path("veltram.conf") + " >" + Path("status.out") + " 2>" +
                              Path("status.err") + ")";
        int status = vtest::Run(command);
        EXPECT_EQ(status, 1) << vtest::ReadFile(Path("status.err"));
        unlink("/dev/shm/fill");
        unlink("/dev/shm/fill2");
        unlink("/dev/shm/fill3");
    }
}

}  // namespace
