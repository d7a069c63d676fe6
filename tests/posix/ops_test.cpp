// The Linux layer's operations against the real system, in one process,
// on a computer of the test's own (test_support.h).
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mman.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "library/library.h"
#include "netservice/service.h"
#include "netservice/supervision.h"
#include "protocol/send.h"
#include "queues/region.h"
#include "platform/posix/posix_platform.h"
#include "protocol/receive.h"
#include "shared/config_store.h"
#include "shared/notice.h"
#include "test_support.h"

namespace {

using namespace veltram;

// Runs the Linux layer's operations against real files, shared memory, sockets and threads, and
// checks what each call returns and what it leaves behind. The fixture joins node state, process
// state, layer and platform table through one Station, and the tests call the posix functions
// directly with the filled table. SetUp points three environment variables at files in the test's
// own directory, so a test that needs a configuration, notice or registry file there writes it
// first. TearDown must stop the service thread before the sockets and the state it works on go
// away.
class OpsTest : public vtest::ComputerTest {
protected:
    void SetUp() override {
        vtest::ComputerTest::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so the flags
        // have to be asked here before anything is built on the directory it prepares.
        if (IsSkipped() || HasFatalFailure()) return;
        shared_ = MakeInitialSharedNodeState();
        process_ = ProcessState{};
        station_ = Station{&shared_, &process_, &os_};
        // The station already points at os_ while os_ is still empty. Its address is enough at
        // that point, and this call fills the table in place.
        posix::FillPlatform(&os_, layer_.get(), &station_);
        setenv("VELTRAM_CONFIG", Path("veltram.conf").c_str(), 1);
        setenv("VELTRAM_NOTICES", Path("notices").c_str(), 1);
        setenv("VELTRAM_REGISTRY", Path("registry").c_str(), 1);
    }

    void TearDown() override {
        // The thread goes first: it reads sockets recorded in the station, and closing them under
        // it would leave it working on descriptor numbers that may already belong to something
        // else.
        posix::StopBrdThreadForUnload(layer_.get());
        posix::CloseAllSockets(layer_.get());
        posix::CloseOwnerMark(layer_.get());
        // The environment belongs to the process, not to the fixture, so a value left here would
        // reach the next test.
        unsetenv("VELTRAM_CONFIG");
        unsetenv("VELTRAM_NOTICES");
        unsetenv("VELTRAM_REGISTRY");
        vtest::ComputerTest::TearDown();
    }

    // The station, the platform table and the layer are tied together by address, so these members
    // must stay where they are for the whole test.
    SharedNodeState shared_{};
    ProcessState process_{};
    std::unique_ptr<posix::Layer> layer_ = std::make_unique<posix::Layer>();
    Platform os_{};
    Station station_{};
};

// Follows symbolic links, so a link answers with its target's mode. The mask drops the file type
// and keeps the permission, set-id and sticky bits. A path that can't be examined gives 0, as the
// structure starts zeroed.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Counts with ls -A, so a left-over temporary file with a leading dot is counted too, while "."
// and ".." are not. Output that is not a number gives -1, which no expected count matches.
int EntriesIn(const std::string& dir) {
    int n = 0;
    std::string command = "ls -A " + dir + " | wc -l";
    FILE* f = popen(command.c_str(), "r");
    if (f) {
        if (fscanf(f, "%d", &n) != 1) n = -1;
        pclose(f);
    }
    return n;
}

// Writes through a symbolic link and checks from both sides: the target has the new text and its
// old mode, and the link is still a link.
TEST_F(OpsTest, ConfigFileIsReplacedWholeKeepingModeAndLink) {
    std::string target = Path("real.conf");
    vtest::WriteFile(target, "# plant settings\nNetType=0\n");
    // Set explicitly, because the mode a new file gets depends on the umask. A replacement that
    // did not carry the mode over would show up against 0640.
    chmod(target.c_str(), 0640);
    ASSERT_EQ(symlink(target.c_str(), Path("veltram.conf").c_str()), 0);

    // Through the store, as SetNetType writes it.
    ConfigStore config(&os_);
    // One value changes from 0 to 1, and the comment line above it has to survive the rewrite.
    EXPECT_EQ(config.SetInt("NetType", 1), 0);
    EXPECT_EQ(vtest::ReadFile(target), "# plant settings\nNetType=1\n");
    EXPECT_EQ(ModeOf(target), 0640u);
    struct stat link {};
    // lstat looks at the link itself where stat would follow it. Had the new file been renamed
    // over the link's name, a regular file would stand here.
    ASSERT_EQ(lstat(Path("veltram.conf").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    // No temporary file is left beside it.
    EXPECT_EQ(EntriesIn(dir_), 2);

    // A file that is not there yet is made.
    unsetenv("VELTRAM_CONFIG");
    setenv("VELTRAM_CONFIG", Path("new.conf").c_str(), 1);
    // Four bytes are "A=1" and the newline, without the terminating zero.
    EXPECT_EQ(posix::ConfigWrite(&os_, "A=1\n", 4), 0);
    EXPECT_EQ(vtest::ReadFile(Path("new.conf")), "A=1\n");
    // One in a folder that does not exist is refused, and nothing is made.
    setenv("VELTRAM_CONFIG", Path("none/veltram.conf").c_str(), 1);
    EXPECT_EQ(posix::ConfigWrite(&os_, "A=1\n", 4), -1);
    // real.conf, the link and new.conf: the refused write added neither a file nor the folder.
    EXPECT_EQ(EntriesIn(dir_), 3);
}

TEST_F(OpsTest, KeyFileTellsWhoElseMayReadItAndTheStateFileSitsBesideTheConfiguration) {
    struct Case {
        mode_t Mode;
        uint32_t Exposure;
    };
    // Write permission counts as exposure just as read permission does: 0620 lets the group write
    // but not read, and still expects kExposedGroup. 0644 opens the file to both, so both flags
    // are set together.
    const Case cases[] = {{0600, 0}, {0640, kExposedGroup}, {0620, kExposedGroup},
                          {0644, kExposedGroup | kExposedOthers}, {0604, kExposedOthers}};
    std::string key = Path("data.key");
    vtest::WriteFile(key, "data 1 00\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Mode);
        chmod(key.c_str(), c.Mode);
        char buffer[64];
        // None of the cases expects 99, so a call that leaves the output untouched fails, also for
        // 0600 where the expected exposure is 0.
        uint32_t exposure = 99;
        // The result is the number of bytes read: "data 1 00" and its newline make 10. An exposed
        // file is still read, and judging the exposure is left to the caller.
        EXPECT_EQ(posix::SecretFileRead(&os_, key.c_str(), buffer, sizeof buffer, &exposure), 10);
        EXPECT_EQ(exposure, c.Exposure);
    }
    char buffer[64];
    uint32_t exposure = 0;
    EXPECT_EQ(posix::SecretFileRead(&os_, Path("none.key").c_str(), buffer, sizeof buffer, &exposure),
              kConfigMissing);

    // The state file's name is the configuration path with ".state" added. It works here although
    // veltram.conf itself was never written.
    EXPECT_EQ(posix::StateRead(&os_, buffer, sizeof buffer), kConfigMissing);
    EXPECT_EQ(posix::StateWrite(&os_, "run 7\n", 6), 0);
    EXPECT_EQ(vtest::ReadFile(Path("veltram.conf.state")), "run 7\n");
    // "run 7" and its newline are 6 bytes, the same length that was written.
    EXPECT_EQ(posix::StateRead(&os_, buffer, sizeof buffer), 6);
}

// What the owner's tick looks at each second, instead of reading the file:
// a stamp that stays while nothing happens and changes with each way a key
// file is changed.
TEST_F(OpsTest, KeyFileStampChangesWhenTheFileIsWrittenReplacedOrOpened) {
    std::string key = Path("data.key");
    vtest::WriteFile(key, "data 1 00\n");
    chmod(key.c_str(), 0600);
    // Takes the current stamp and checks on the way that the call succeeded, so that a failed call
    // does not pass for a changed stamp.
    auto stamp = [&] {
        uint64_t v = 0;
        EXPECT_EQ(posix::SecretFileStamp(&os_, key.c_str(), &v), 0);
        return v;
    };
    uint64_t before = stamp();
    // Two readings with nothing in between must agree, or each tick would look like a change.
    EXPECT_EQ(stamp(), before);
    // The cases run in order on the same file. The rename puts in the very text the first case
    // wrote, so neither content nor size tells the two apart, and the last case touches the mode
    // alone.
    const struct {
        const char* Name;
        std::function<void()> Change;
    } cases[] = {
        {"written longer", [&] { vtest::WriteFile(key, "data 1 00\ndata 2 00\n"); }},
        {"replaced by a rename", [&] {
             vtest::WriteFile(key + ".new", "data 1 00\ndata 2 00\n");
             rename((key + ".new").c_str(), key.c_str());
         }},
        {"made readable to others", [&] { chmod(key.c_str(), 0604); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Change();
        uint64_t now = stamp();
        EXPECT_NE(now, before);
        // Each change is measured against the stamp just before it, not against the first one.
        before = now;
    }
    // Starts at 1 so that the 0 expected below shows that the call clears the output when the file
    // is missing.
    uint64_t v = 1;
    EXPECT_EQ(posix::SecretFileStamp(&os_, Path("none.key").c_str(), &v), kConfigMissing);
    EXPECT_EQ(v, 0u);
}

TEST_F(OpsTest, MacIsLibgcryptsHmacSha256) {
    // RFC 4231, test case 2.
    const char key[] = "Jefe";
    const char data[] = "what do ya want for nothing?";
    intptr_t h = 0;
    // The length 4 leaves out the terminating zero of "Jefe", as sizeof data - 1 does for the text
    // below (28 bytes). Either zero would change the MAC.
    ASSERT_EQ(posix::MacOpen(&os_, reinterpret_cast<const uint8_t*>(key), 4, &h), 0);
    uint8_t mac[32];
    ASSERT_EQ(posix::MacCompute(&os_, h, reinterpret_cast<const uint8_t*>(data), sizeof data - 1, mac), 0);
    posix::MacClose(&os_, h);
    char hex[65];
    // Each round writes two digits and a zero that the next round overwrites. The last zero lands
    // in hex[64], hence the 65 bytes.
    for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", mac[i]);
    EXPECT_STREQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST_F(OpsTest, ConfigReadGivesTheWholeFileOrSaysWhyNot) {
    // Eight bytes on purpose: "A=123456" fills the buffer exactly and is accepted, while
    // "A=1234567" is one byte longer and is refused instead of being cut. No room is kept for a
    // terminating zero.
    char buffer[8];
    EXPECT_EQ(posix::ConfigRead(&os_, buffer, sizeof buffer), kConfigMissing);
    struct Case {
        std::string Text;
        int32_t Result;
    } cases[] = {{"", 0}, {"A=1", 3}, {"A=123456", 8}, {"A=1234567", kConfigUnusable}};
    // An empty file gives 0, which is a different answer from kConfigMissing for no file at all.
    for (const Case& c : cases) {
        vtest::WriteFile(Path("veltram.conf"), c.Text);
        EXPECT_EQ(posix::ConfigRead(&os_, buffer, sizeof buffer), c.Result) << c.Text;
    }
    mkdir(Path("folder").c_str(), 0755);
    setenv("VELTRAM_CONFIG", Path("folder").c_str(), 1);
    // A folder exists but can't be read as a file, so it counts as unusable rather than missing.
    EXPECT_EQ(posix::ConfigRead(&os_, buffer, sizeof buffer), kConfigUnusable);
}

// The file's place: VELTRAM_CONFIG, else /etc/veltram/veltram.conf, else
// (while nothing is there) the old /etc/veltram.conf with a notice once.
// /etc is an empty tmpfs of the test's own mount namespace.
TEST_F(OpsTest, ConfigFileAtItsPlaceOrItsOldPlaceWithANotice) {
    // Hides the real /etc in this mount namespace, so the fixed paths can be created and removed
    // freely until the umount at the end.
    ASSERT_EQ(mount("tmpfs", "/etc", "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755"), 0)
        << strerror(errno);
    unsetenv("VELTRAM_CONFIG");
    char path[PATH_MAX];
    char buffer[64];
    // The two files differ in length, "Old=1" plus newline being 6 bytes and "Place=1" plus
    // newline 8, so Read also proves which of them was opened.
    struct Case {
        const char* Name;
        bool AtNew, AtOld;
        int32_t Place;
        const char* Path;
        int32_t Read;   // bytes, or kConfigMissing
    } cases[] = {
        {"neither", false, false, posix::kConfigAtDefault, "/etc/veltram/veltram.conf", kConfigMissing},
        {"old only", false, true, posix::kConfigAtOldPlace, "/etc/veltram.conf", 6},
        {"both", true, true, posix::kConfigAtDefault, "/etc/veltram/veltram.conf", 8},
        {"new only", true, false, posix::kConfigAtDefault, "/etc/veltram/veltram.conf", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Clears what the previous case left. The file has to go before its folder, since rmdir
        // takes an empty folder alone. In the first round there is nothing to remove and the
        // failures do not matter.
        unlink("/etc/veltram.conf");
        unlink("/etc/veltram/veltram.conf");
        rmdir("/etc/veltram");
        if (c.AtOld) vtest::WriteFile("/etc/veltram.conf", "Old=1\n");
        if (c.AtNew) {
            mkdir("/etc/veltram", 0755);
            vtest::WriteFile("/etc/veltram/veltram.conf", "Place=1\n");
        }
        EXPECT_EQ(posix::LocateConfigFile(path, sizeof path), c.Place);
        EXPECT_STREQ(path, c.Path);
        EXPECT_EQ(posix::ConfigRead(&os_, buffer, sizeof buffer), c.Read);
        // The second read gives a repeated notice its chance to appear, which the check after the
        // loop would then catch.
        EXPECT_EQ(posix::ConfigRead(&os_, buffer, sizeof buffer), c.Read);
    }
    // Said once, however often the old place is read.
    EXPECT_EQ(vtest::ReadFile(Path("notices")),
              "The configuration is read from /etc/veltram.conf, its old place, as "
              "/etc/veltram/veltram.conf does not exist: move it there\n");

    // A name longer than a path can be is no file at all, for the library
    // and the tool alike.
    std::string longName(PATH_MAX + 10, 'x');
    setenv("VELTRAM_CONFIG", longName.c_str(), 1);
    EXPECT_EQ(posix::LocateConfigFile(path, sizeof path), posix::kConfigPathTooLong);
    EXPECT_EQ(posix::ConfigRead(&os_, buffer, sizeof buffer), kConfigUnusable);
    // The write is refused as the read is, so an over-long name does not fall back to one of the
    // places under /etc.
    EXPECT_EQ(posix::ConfigWrite(&os_, "A=1\n", 4), -1);
    setenv("VELTRAM_CONFIG", Path("veltram.conf").c_str(), 1);
    ASSERT_EQ(umount("/etc"), 0);
}

TEST_F(OpsTest, NoticeIsOneLineInTheFileOrOnStandardError) {
    // The newline inside the text becomes a space, and with the space that follows it two spaces
    // stand between the sentences in the file. The newline at the end is added by Notice.
    Notice(&station_, "Network server was have Closed.\n Please restart LURAQ Application.");
    Notice(&station_, "Init net fail");
    EXPECT_EQ(vtest::ReadFile(Path("notices")),
              "Network server was have Closed.  Please restart LURAQ Application.\nInit net fail\n");

    unsetenv("VELTRAM_NOTICES");
    // Keeps the real standard error under another number, so that it can be put back once the
    // notice is captured.
    int saved = dup(STDERR_FILENO);
    int capture = open(Path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(capture, STDERR_FILENO);
    Notice(&station_, "Node NO. %d already exist !", 5);
    // Put back before the check below, so that later messages go to the real standard error again
    // and not into the captured file.
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(capture);
    EXPECT_EQ(vtest::ReadFile(Path("stderr")), "Node NO. 5 already exist !\n");
}

TEST_F(OpsTest, RegionTellsWhetherItExistedAndKeepsItsLength) {
    RegionMap first{}, second{};
    // Two maps of one name in the same process stand for two programs sharing the region. Existed
    // tells the opener whether it has to initialise the memory.
    ASSERT_EQ(posix::RegionOpen(&os_, "brdcastmem", 4096, &first), kRegionOk);
    EXPECT_EQ(first.Existed, 0);
    EXPECT_EQ(first.Length, 4096u);
    ASSERT_NE(first.View, nullptr);
    // A mark well inside the first 4096 bytes. The second opener must find it, which shows that
    // the memory is shared and was not cleared.
    first.View[100] = 42;

    // Another opener asking for more gets the region as it was made,
    // lengthened (one cut short under its users is whole again so).
    ASSERT_EQ(posix::RegionOpen(&os_, "brdcastmem", 8192, &second), kRegionOk);
    EXPECT_EQ(second.Existed, 1);
    EXPECT_EQ(second.Length, 8192u);
    EXPECT_EQ(second.View[100], 42);
    // Byte 8000 lies beyond the original 4096, in the part added by the second open, and added
    // space reads as zero.
    EXPECT_EQ(second.View[8000], 0);
    posix::RegionClose(&os_, &second);
    EXPECT_EQ(second.View, nullptr);
    EXPECT_EQ(second.Handle, 0);
    // Closing one map empties that RegionMap alone. The other view stays mapped and the region
    // keeps its content.
    EXPECT_EQ(first.View[100], 42);
    posix::RegionClose(&os_, &first);

    // One that was never sized (its maker died first) is made anew.
    posix::RegionRemove("brdcastmem");
    // Creates the object without giving it a size, which leaves it with length 0.
    int fd = shm_open("/brdcastmem", O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    RegionMap left{};
    ASSERT_EQ(posix::RegionOpen(&os_, "brdcastmem", 4096, &left), kRegionOk);
    // The name was there, yet Existed is 0: an object without a size holds nothing to keep, so its
    // opener must initialise it like a new one.
    EXPECT_EQ(left.Existed, 0);
    EXPECT_EQ(left.Length, 4096u);
    posix::RegionClose(&os_, &left);
    posix::RegionRemove("brdcastmem");
    EXPECT_FALSE(vtest::Exists("/dev/shm/brdcastmem"));

    RegionMap bad{};
    // A slash inside the name can't name a shared memory object, and the open fails with an error
    // code.
    EXPECT_EQ(posix::RegionOpen(&os_, "a/b", 4096, &bad), kRegionCreateFailed);
}

// One key is written with the HKEY_LOCAL_MACHINE prefix and the others without it, and the tests
// look all of them up without it. The values cover each notation the tests read back: dword,
// multi_sz, a quoted string with an escaped backslash, and raw hex bytes.
constexpr const char* kRegistry =
    "; the adapters of this computer\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\NE20001\\Parameters]\n"
    "\"InterruptNumber\"=dword:0000000a\n"
    "[SYSTEM\\CurrentControlSet\\Services\\NE20001\\Parameters\\Tcpip]\n"
    "\"IPAddress\"=multi_sz:\"198.51.100.12\",\"0.0.0.0\"\n"
    "[SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName]\n"
    "\"ComputerName\"=\"VMB\\\\12\"\n"
    "\"Odd\"=hex(1):41,00,42\n";

// Takes the size explicitly, because registry data has zeros inside and at its end that a plain C
// string would lose.
std::string Bytes(const uint8_t* data, uint32_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

TEST_F(OpsTest, RegistryAnswersByKeyAndValueWithoutRegardToCase) {
    vtest::WriteFile(Path("registry"), kRegistry);
    struct Case {
        const char* Key;
        const char* Value;
        int32_t Result;
        uint32_t Type;
        // The exact stored bytes. dword 0000000a is 0a 00 00 00, lowest byte first. The multi_sz
        // is 13+1 and 7+1 bytes plus a closing zero, 23 in all. hex(1) is given as written, with
        // no zero added. The address literal below is split after its first \0 because "\00" would
        // be read as a single octal escape.
        std::string Data;
    } cases[] = {
        {"system\\currentcontrolset\\services\\ne20001\\parameters", "interruptnumber", 0, kRegDword,
         std::string("\x0a\0\0\0", 4)},
        {"SYSTEM\\CurrentControlSet\\Services\\NE20001\\Parameters\\Tcpip", "IPAddress", 0, kRegMultiSz,
         std::string("198.51.100.12\0" "0.0.0.0\0\0", 23)},
        {"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "ComputerName", 0, kRegSz,
         std::string("VMB\\12\0", 7)},
        {"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "Odd", 0, kRegSz,
         std::string("A\0B", 3)},
        {"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "Missing", 2, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Key) + " " + c.Value);
        RegKey key = posix::RegOpen(&os_, c.Key, kKeyRead);
        ASSERT_NE(key, 0);
        uint8_t buffer[64] = {};
        // Goes in as the room in the buffer and comes back as the bytes of the value.
        uint32_t size = sizeof buffer, type = 0;
        EXPECT_EQ(posix::RegQuery(&os_, key, c.Value, buffer, &size, &type), c.Result);
        if (c.Result == 0) {
            EXPECT_EQ(type, c.Type);
            EXPECT_EQ(Bytes(buffer, size), c.Data);
            // A buffer one byte short is told the size it needs.
            uint32_t shortSize = size - 1;
            // The size returned for a short buffer equals the one from the successful read, so a
            // caller can ask, make room and ask again.
            EXPECT_EQ(posix::RegQuery(&os_, key, c.Value, buffer, &shortSize, &type), 234);
            EXPECT_EQ(shortSize, size);
        }
        posix::RegClose(&os_, key);
    }
    // A parent of a key exists; a key nobody made does not.
    RegKey parent = posix::RegOpen(&os_, "SYSTEM\\CurrentControlSet\\Services", kKeyRead);
    EXPECT_NE(parent, 0);
    posix::RegClose(&os_, parent);
    EXPECT_EQ(posix::RegOpen(&os_, "SYSTEM\\CurrentControlSet\\Services\\NE20002\\Parameters", kKeyRead), 0);
    // "Serv" is the beginning of "Services" but not a whole part of the path. Parents are matched
    // part by part, not by leading characters.
    EXPECT_EQ(posix::RegOpen(&os_, "SYSTEM\\CurrentControlSet\\Serv", kKeyRead), 0);
    unlink(Path("registry").c_str());
    // The same name would be found as a parent while the file existed, so an open depends on the
    // file as it is now.
    EXPECT_EQ(posix::RegOpen(&os_, "SYSTEM", kKeyRead), 0);
}

TEST_F(OpsTest, RegistryLinesThatDoNotParseCountAsAbsent) {
    const char* key = "[SYSTEM\\Key]\n";
    const char* lines[] = {
        "\"A\"=\"unterminated\n", "\"A\"=dword:\n", "\"A\"=dword:123456789\n", "\"A\"=dword:12x4\n",
        "\"A\"=hex(7:41\n", "\"A\"=hex(7):4\n", "\"A\"=hex(7):zz\n", "\"A\"=multi_sz:\"a\" \"b\"\n",
        "\"A\"=sz:abc\n", "\"A\"\n", "\"A=\"x\"\n", "A=\"x\"\n",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        // Each bad line stands between a good key and a key line without its closing bracket, so
        // the lines around the damage are checked too.
        vtest::WriteFile(Path("registry"), std::string(key) + line + "[SYSTEM\\Other\n\"B\"=\"x\"\n");
        RegKey k = posix::RegOpen(&os_, "SYSTEM\\Key", kKeyRead);
        // The damaged line costs its own value alone; the key above it still opens.
        ASSERT_NE(k, 0);
        uint8_t buffer[8];
        uint32_t size = sizeof buffer, type = 0;
        EXPECT_EQ(posix::RegQuery(&os_, k, "A", buffer, &size, &type), 2);
        posix::RegClose(&os_, k);
        // The header without a bracket makes no key, so the "B" line below it has nothing to make
        // reachable.
        EXPECT_EQ(posix::RegOpen(&os_, "SYSTEM\\Other", kKeyRead), 0);
    }
    // A file larger than the stand-in keeps is no registry at all.
    vtest::WriteFile(Path("registry"), std::string(key) + std::string(70000, ';'));
    EXPECT_EQ(posix::RegOpen(&os_, "SYSTEM\\Key", kKeyRead), 0);
}

TEST_F(OpsTest, RegistryWriteReplacesOneValueAndKeepsEverythingElse) {
    vtest::WriteFile(Path("registry"), kRegistry);
    chmod(Path("registry").c_str(), 0600);
    const char* nameKey = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
    RegKey readOnly = posix::RegOpen(&os_, nameKey, kKeyRead);
    // The right to write comes from how the key was opened, not from the file's mode, which would
    // allow it here.
    EXPECT_EQ(posix::RegSet(&os_, readOnly, "ComputerName", kRegSz,
                            reinterpret_cast<const uint8_t*>("VMB7"), 5),
              5);
    posix::RegClose(&os_, readOnly);

    RegKey key = posix::RegOpen(&os_, nameKey, kKeyAllAccess);
    ASSERT_NE(key, 0);
    // The value is found without regard to case, and the line takes the spelling used in this
    // call: the file then says "computername". The 5 bytes are "VMB7" with its zero.
    EXPECT_EQ(posix::RegSet(&os_, key, "computername", kRegSz, reinterpret_cast<const uint8_t*>("VMB7"), 5), 0);
    // No such value exists yet, so it is added after the last line of its key. The bytes 10 00 00
    // 00 come out as dword:00000010.
    EXPECT_EQ(posix::RegSet(&os_, key, "Fresh", kRegDword, reinterpret_cast<const uint8_t*>("\x10\0\0\0"), 4), 0);
    posix::RegClose(&os_, key);
    RegKey tcpip = posix::RegOpen(&os_, "SYSTEM\\CurrentControlSet\\Services\\NE20001\\Parameters\\Tcpip",
                                  kKeyAllAccess);
    ASSERT_NE(tcpip, 0);
    EXPECT_EQ(posix::RegSet(&os_, tcpip, "IPAddress", kRegMultiSz,
                            reinterpret_cast<const uint8_t*>("198.51.100.7\0\0"), 14),
              0);
    posix::RegClose(&os_, tcpip);

    // Compared as a whole, so that a lost comment, a shortened key name or a rewritten hex value
    // in the untouched lines would show.
    EXPECT_EQ(vtest::ReadFile(Path("registry")),
              "; the adapters of this computer\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\NE20001\\Parameters]\n"
              "\"InterruptNumber\"=dword:0000000a\n"
              "[SYSTEM\\CurrentControlSet\\Services\\NE20001\\Parameters\\Tcpip]\n"
              "\"IPAddress\"=multi_sz:\"198.51.100.7\"\n"
              "[SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName]\n"
              "\"computername\"=\"VMB7\"\n"
              "\"Odd\"=hex(1):41,00,42\n"
              "\"Fresh\"=dword:00000010\n");
    EXPECT_EQ(ModeOf(Path("registry")), 0600u);
    // The registry file alone: a temporary file used for the rewrite must be gone.
    EXPECT_EQ(EntriesIn(dir_), 1);

    // What was written reads back byte for byte.
    key = posix::RegOpen(&os_, nameKey, kKeyRead);
    uint8_t buffer[16];
    uint32_t size = sizeof buffer, type = 0;
    EXPECT_EQ(posix::RegQuery(&os_, key, "COMPUTERNAME", buffer, &size, &type), 0);
    EXPECT_EQ(Bytes(buffer, size), std::string("VMB7\0", 5));
    posix::RegClose(&os_, key);
}

// A datagram socket of the test's own, bound to loopback; its port.
int Receiver(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    *port = ntohs(a.sin_port);
    return fd;
}

SockAddrIn Loopback(uint16_t port) {
    SockAddrIn a{};
    a.Family = kAfInet;
    a.Port = htons(port);
    a.Addr[0] = 127;
    a.Addr[3] = 1;
    return a;
}

TEST_F(OpsTest, SocketBoundToItsAddressDropsADatagramLongerThanTheBuffer) {
    SocketHandle s = posix::SocketOpen(&os_);
    ASSERT_GE(s, 0);
    SockAddrIn to = Loopback(3300);
    ASSERT_EQ(posix::SocketBind(&os_, s, &to), 0);
    uint16_t port;
    int sender = Receiver(&port);
    // One byte more than the receive buffer, and exactly its size. The different fill bytes tell
    // which datagram a read delivered.
    uint8_t big[513], small[512];
    memset(big, 0xAA, sizeof big);
    memset(small, 0xBB, sizeof small);
    ASSERT_EQ(posix::SocketSendTo(&os_, sender, big, sizeof big, &to), 513);
    ASSERT_EQ(posix::SocketSendTo(&os_, sender, small, sizeof small, &to), 512);

    uint8_t buffer[512];
    SockAddrIn from{};
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    // The over-long datagram has its own result, apart from the -1 for nothing waiting, so a
    // caller can go on reading after it.
    EXPECT_EQ(posix::SocketReceive(&os_, s, buffer, sizeof buffer, &from), kReceiveTooLong);
    EXPECT_EQ(errno, EMSGSIZE);
    // Gone whole: the next read is the next datagram.
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(posix::SocketReceive(&os_, s, buffer, sizeof buffer, &from), 512);
    // The last byte of the full buffer comes from the second datagram, so nothing of the dropped
    // one was left in front of it.
    EXPECT_EQ(buffer[511], 0xBB);
    EXPECT_EQ(from.Family, kAfInet);
    EXPECT_EQ(ntohs(from.Port), port);
    EXPECT_EQ(from.Addr[0], 127);
    // Nothing waiting: an error at once, never a wait.
    EXPECT_EQ(posix::SocketReceive(&os_, s, buffer, sizeof buffer, &from), -1);
    close(sender);
    posix::SocketClose(&os_, s);
}

TEST_F(OpsTest, SocketBindRefusesAnAddressThatIsNotThisHosts) {
    SocketHandle s = posix::SocketOpen(&os_);
    // The port stays the one other tests bind successfully, and the address alone differs, so the
    // refusal is about the address.
    SockAddrIn elsewhere = Loopback(3300);
    const uint8_t other[4] = {198, 51, 100, 77};
    memcpy(elsewhere.Addr, other, 4);
    EXPECT_EQ(posix::SocketBind(&os_, s, &elsewhere), -1);
    EXPECT_EQ(errno, EADDRNOTAVAIL);
    posix::SocketClose(&os_, s);
}

TEST_F(OpsTest, SocketCloseClosesOnlyTheLayersOwnSockets) {
    uint16_t port;
    // Opened directly, so the layer has no record of it.
    int mine = Receiver(&port);
    posix::SocketClose(&os_, mine);
    // FD_CLOEXEC is the flag it was created with. Reading it back proves that the descriptor is
    // still open, whereas a closed one gives -1 as in the check further down.
    EXPECT_EQ(fcntl(mine, F_GETFD), FD_CLOEXEC);
    SocketHandle s = posix::SocketOpen(&os_);
    posix::SocketClose(&os_, s);
    EXPECT_EQ(fcntl(s, F_GETFD), -1);
    close(mine);
}

TEST_F(OpsTest, NonOwnersSocketSendsFromTheNetsAddress) {
    uint16_t port;
    int receiver = Receiver(&port);
    // Port 0 fixes the source address and leaves the port to the system.
    SockAddrIn local = Loopback(0);
    SocketHandle s = posix::SocketOpenAt(&os_, &local);
    ASSERT_GE(s, 0);
    SockAddrIn to = Loopback(port);
    EXPECT_EQ(posix::SocketSendTo(&os_, s, reinterpret_cast<const uint8_t*>("abc"), 3, &to), 3);
    // The datagram already belongs to the receiver, so closing its sender first does not lose it.
    posix::SocketClose(&os_, s);
    sockaddr_in from{};
    socklen_t n = sizeof from;
    char buffer[8];
    pollfd p{receiver, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(recvfrom(receiver, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n), 3);
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    close(receiver);
}

// Reads one datagram of `fd` within 2 s: its length and its sender.
int ReadOne(int fd, sockaddr_in* from) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return -1;
    char buffer[16];
    socklen_t n = sizeof *from;
    return static_cast<int>(recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(from), &n));
}

// The socket keeps its destination's route (it is connected to it). An
// ICMP error naming one of its datagrams then waits on it for the next
// send, which must still go out: none comes for a broadcast, so there it
// is forged. Sends elsewhere still go where they are sent, and the socket
// follows them when they go on.
TEST_F(OpsTest, NonOwnersSocketSendsThroughAnErrorThatAnIcmpMessageLeft) {
    uint16_t port;
    // The port was just handed out and is free again at once, so a datagram to it on loopback is
    // answered with a port unreachable message.
    close(Receiver(&port));   // a port with nobody on it
    SockAddrIn local = Loopback(0);
    SocketHandle s = posix::SocketOpenAt(&os_, &local);
    ASSERT_GE(s, 0);
    SockAddrIn first = Loopback(port);
    const uint8_t* abc = reinterpret_cast<const uint8_t*>("abc");
    EXPECT_EQ(posix::SocketSendTo(&os_, s, abc, 3, &first), 3);
    // No events are asked for, since POLLERR is reported regardless. Poll sees the waiting error
    // without taking it off the socket.
    pollfd p{s, 0, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);   // the port unreachable came back
    EXPECT_TRUE(p.revents & POLLERR);
    // On a connected socket the waiting error makes the next send fail and is cleared by that. The
    // caller must still see all 3 bytes sent.
    EXPECT_EQ(posix::SocketSendTo(&os_, s, abc, 3, &first), 3);

    uint16_t otherPort;
    int other = Receiver(&otherPort);
    SockAddrIn there = Loopback(otherPort);
    // Once, then twice more: the socket follows a destination sent to twice
    // in a row.
    uint16_t sourcePort = 0;
    // Two bytes here against three to the first destination. The first round notes the source port
    // and the later ones compare with it, so following the new destination must not change the
    // port other stations see.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(posix::SocketSendTo(&os_, s, abc, 2, &there), 2);
        sockaddr_in from{};
        EXPECT_EQ(ReadOne(other, &from), 2);
        EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        if (i == 0) sourcePort = from.sin_port;
        EXPECT_EQ(from.sin_port, sourcePort);
    }

    // The first destination, listened on now: reached from the same source.
    int again = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(again, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Three rounds again, so that both the first send to a changed destination and the ones after
    // the socket has followed it are covered.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(posix::SocketSendTo(&os_, s, abc, 3, &first), 3);
        sockaddr_in from{};
        EXPECT_EQ(ReadOne(again, &from), 3);
        EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(from.sin_port, sourcePort);
    }
    posix::SocketClose(&os_, s);
    close(other);
    close(again);
}

// A net-type-0 datagram from another station (node 9) for net A.
std::string OtherStationsPacket(uint16_t seq) {
    // Eight 16-bit words in the machine's own byte order, 16 bytes with the sequence number first.
    // Some of them are zero, so the string is built with an explicit size.
    uint16_t header[8] = {seq, 1576, 199, 209, 0, 3, 0, 0};
    return std::string(reinterpret_cast<char*>(header), sizeof header);
}

TEST_F(OpsTest, SocketReceiveManyTakesWhatWaitsAndDropsTheOverLongWhole) {
    SocketHandle s = posix::SocketOpen(&os_);
    ASSERT_GE(s, 0);
    SockAddrIn to = Loopback(3300);
    ASSERT_EQ(posix::SocketBind(&os_, s, &to), 0);
    uint16_t port;
    int sender = Receiver(&port);
    uint8_t big[513], small[20];
    memset(big, 0xAA, sizeof big);
    // Lengths are 10, 11, 513, 13 and 14, and the small ones are filled with their index, so each
    // can be recognised by length and by content. The third is one byte too long for its slot.
    for (uint8_t i = 0; i < 5; i++) {
        memset(small, i, sizeof small);
        const uint8_t* d = i == 2 ? big : small;
        int32_t n = i == 2 ? 513 : 10 + i;
        ASSERT_EQ(posix::SocketSendTo(&os_, sender, d, n, &to), n);
    }
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    uint8_t buffers[4][512];
    int32_t lengths[4];
    SockAddrIn from[4];
    // At most as many as asked for; the over-long one is read and marked.
    ASSERT_EQ(posix::SocketReceiveMany(&os_, s, &buffers[0][0], 512, 4, lengths, from), 4);
    EXPECT_EQ(lengths[0], 10);
    EXPECT_EQ(lengths[1], 11);
    // The dropped datagram still takes up a slot and counts toward the 4 returned, so a caller has
    // to check each length before using its slot.
    EXPECT_EQ(lengths[2], -1);
    EXPECT_EQ(lengths[3], 13);
    // The last of 13 bytes, holding the index 3: the datagram after the over-long one landed whole
    // in its own slot.
    EXPECT_EQ(buffers[3][12], 3);
    EXPECT_EQ(ntohs(from[3].Port), port);
    EXPECT_EQ(from[3].Addr[0], 127);
    // Fewer than asked for once the socket is empty, then none, never a wait.
    ASSERT_EQ(posix::SocketReceiveMany(&os_, s, &buffers[0][0], 512, 4, lengths, from), 1);
    // The fifth datagram, 14 bytes long, was left waiting by the first call because four slots
    // were all it was given.
    EXPECT_EQ(lengths[0], 14);
    EXPECT_EQ(posix::SocketReceiveMany(&os_, s, &buffers[0][0], 512, 4, lengths, from), 0);
    close(sender);
    posix::SocketClose(&os_, s);
}

TEST_F(OpsTest, EventThreadDeliversReadsAndTicksUntilStopped) {
    // Starts as down so that the change to up, awaited further below, can be credited to the tick.
    shared_.NetStatusTable[0].LinkState = kLinkDown;
    uint32_t window = 0;
    ASSERT_EQ(posix::StartBrdThread(&os_, &window), kThreadStarted);
    EXPECT_NE(window, 0u);
    // One service thread a process.
    uint32_t second = 0;
    EXPECT_EQ(posix::StartBrdThread(&os_, &second), kThreadNoThread);

    SocketHandle s = posix::SocketOpen(&os_);
    SockAddrIn to = Loopback(3300);
    ASSERT_EQ(posix::SocketBind(&os_, s, &to), 0);
    // A watch is accepted for the window of the running thread alone, and any other number is
    // refused.
    EXPECT_EQ(posix::SocketWatch(&os_, s, window + 1, 0), -1);
    ASSERT_EQ(posix::SocketWatch(&os_, s, window, 0), 0);
    // The service reads the socket it recorded as the owner.
    process_.IsOwner = 1;
    RecordSocket(&station_, 0, s);
    AtomicStore(&shared_.NetSockets[0].State, kStateUsable);
    // Asks for 4 MiB, because the whole burst may be sent before the thread gets to read. UDP
    // drops what does not fit, and the count would then never reach kSent.
    ASSERT_EQ(posix::SocketSetOption(&os_, s, kOptRecvBuffer, 4 << 20), 0);

    // More than one turn of the thread reads: it comes back for the rest.
    constexpr uint32_t kSent = 3 * kDrainRounds * kReceiveBatch / 2;
    uint16_t port;
    int sender = Receiver(&port);
    for (uint16_t seq = 1; seq <= kSent; seq++) {
        std::string d = OtherStationsPacket(seq);
        ASSERT_EQ(posix::SocketSendTo(&os_, sender, reinterpret_cast<const uint8_t*>(d.data()), 16, &to), 16);
    }
    // Each datagram reaches the receive path.
    for (int i = 0; i < 200 && AtomicLoad(&shared_.NetStatusTable[0].RecvCount) < kSent; i++) vtest::SleepMs(10);
    EXPECT_EQ(AtomicLoad(&shared_.NetStatusTable[0].RecvCount), kSent);
    // The tick comes every second, on the same thread.
    // (seen by what it does: the link that had traffic comes up)
    for (int i = 0; i < 300 && AtomicLoad(&shared_.NetStatusTable[0].LinkState) != kLinkUp; i++)
        vtest::SleepMs(10);
    EXPECT_EQ(AtomicLoad(&shared_.NetStatusTable[0].LinkState), kLinkUp);

    // Once closed, its events stop, also for a new socket given its number.
    posix::SocketClose(&os_, s);
    // The system gives out the lowest free number, so the new socket can get the one just closed.
    // It is recorded in the station but never watched, so its datagram must not be counted.
    SocketHandle again = posix::SocketOpen(&os_);
    ASSERT_EQ(posix::SocketBind(&os_, again, &to), 0);
    RecordSocket(&station_, 0, again);
    std::string d = OtherStationsPacket(4);
    ASSERT_EQ(posix::SocketSendTo(&os_, sender, reinterpret_cast<const uint8_t*>(d.data()), 16, &to), 16);
    vtest::SleepMs(200);
    EXPECT_EQ(AtomicLoad(&shared_.NetStatusTable[0].RecvCount), kSent);

    posix::StopBrdThread(&os_, window);
    // The thread has ended (joined): its record can be read as it is.
    int ticks = process_.TickCount;
    // Longer than the one second between ticks, so a thread still running would have raised the
    // count.
    vtest::SleepMs(1200);
    EXPECT_EQ(process_.TickCount, ticks);
    EXPECT_EQ(posix::SocketWatch(&os_, again, window, 0), -1);
    // And a new service thread can start afterwards.
    ASSERT_EQ(posix::StartBrdThread(&os_, &second), kThreadStarted);
    // The new thread has another window number, so a number kept from the stopped thread does not
    // address the new one.
    EXPECT_NE(second, window);
    posix::StopBrdThread(&os_, second);
    close(sender);
    posix::SocketClose(&os_, again);
}

// The service thread beside the application's threads of the same process
// (the ThreadSanitizer tree runs this too): two threads send, two read the
// queue and the nets' status while the service files every packet once.
TEST_F(OpsTest, ServiceThreadFilesWhileOtherThreadsSendAndRead) {
    // Both nets sit on loopback, so everything the station sends comes back to the same process
    // without a network.
    vtest::WriteFile(Path("veltram.conf"),
                     "Node_SingleComputer=1\nIPAddress_Net1=127.0.0.1\nIPAddress_Mask1=255.0.0.0\n"
                     "IPAddress_Net2=127.0.0.1\nIPAddress_Mask2=255.0.0.0\n");
    // Builds the station again, this time from the file just written, so the file has to exist
    // before this call.
    LoadStation(&station_, &shared_, &process_, &os_, 0);
    ASSERT_EQ(CreateBrdThread(&station_, 5, 0), 1);

    // Two senders with 100 packets each give the 200 that the checks at the end expect.
    constexpr int kPerSender = 100;
    std::atomic<bool> done{false};
    std::atomic<int> badEntries{0};
    std::vector<std::thread> threads;
    for (uint16_t source = 6; source <= 7; source++)
        threads.emplace_back([this, source] {
            uint8_t data[4] = {1, 2, 3, 4};
            for (int i = 0; i < kPerSender; i++) {
                PacketInfo info{0xFFFF, source, 4, 512, static_cast<uint16_t>(i), 0};
                SendDataPacket(&station_, &info, data);
            }
        });
    for (int r = 0; r < 2; r++)
        threads.emplace_back([this, &done, &badEntries] {
            uint16_t pos = 0;
            while (!done.load()) {
                // The tail is read once and each entry before it must then be complete. Each
                // reader keeps its own position, so the two do not take entries from each other.
                // Comparing with != instead of < also holds when the 16-bit position wraps.
                for (uint16_t tail = GetQueueTail(&station_, kQueueMsg); pos != tail; pos++) {
                    PacketInfo info{};
                    uint8_t data[500];
                    // Counted in an atomic instead of checked on the spot, and judged after the
                    // join. A length other than 4 would mean that an entry was seen before it was
                    // fully written.
                    if (GetQueueData(&station_, kQueueMsg, pos, &info, data) != 1 || info.DataLength != 4)
                        badEntries++;
                }
                veltram::NetStatus status{};
                GetNetStatus(&station_, 0, &status);
                std::this_thread::yield();
            }
        });
    // Waits up to 5 s for the service to file everything. The readers keep going meanwhile, which
    // is the overlap this test is about.
    for (int i = 0; i < 500 && GetQueueTail(&station_, kQueueMsg) < 2 * kPerSender; i++) vtest::SleepMs(10);
    done = true;
    for (auto& t : threads) t.join();
    // Exactly 200: a lost packet would give less, one filed twice would give more.
    EXPECT_EQ(GetQueueTail(&station_, kQueueMsg), 2 * kPerSender);
    EXPECT_EQ(badEntries.load(), 0);
    EXPECT_EQ(AtomicLoad(&shared_.NetStatusTable[0].SendCount), 2u * kPerSender);
    // Has to be given the same node number, 5, with which the thread was created.
    EXPECT_EQ(DeleteBrdThread(&station_, 5), 1);
    LibraryShutdown(&station_);
}

// The clock is never set: a seccomp filter turns clock_settime into a trap
// that records its arguments and reports success, in a child process.
struct ClockCall {
    int Calls;
    clockid_t Clock;
    timespec When;
};
// A signal handler gets no argument of its own, so it finds the record through this pointer. The
// test makes it a shared mapping before the fork.
ClockCall* g_clockCall;

// On x86-64 the first two arguments of a system call are in RDI and RSI, and its result is taken
// from RAX. Writing 0 to RAX in the saved context makes the call that never ran look successful
// once the handler returns.
void OnTrap(int, siginfo_t* info, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    if (info->si_syscall == SYS_clock_settime) {
        g_clockCall->Calls++;
        g_clockCall->Clock = static_cast<clockid_t>(uc->uc_mcontext.gregs[REG_RDI]);
        memcpy(&g_clockCall->When, reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RSI]), sizeof(timespec));
    }
    uc->uc_mcontext.gregs[REG_RAX] = 0;
}

// The handler must be in place before the filter, since an unhandled SIGSYS ends the process.
// Gives false when the filter can't be installed, and then no clock call may be tried.
bool TrapClockChanges() {
    struct sigaction action {};
    action.sa_sigaction = OnTrap;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSYS, &action, nullptr);
    // Jump offsets count the instructions to skip. After the architecture check, clock_settime
    // runs into the trap and other numbers skip it. settimeofday skips 2, clock_adjtime 1 and
    // adjtimex 0 to reach the same EPERM, so other ways of setting the clock fail visibly.
    // Everything else is allowed.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clock_settime, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_settimeofday, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clock_adjtime, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_adjtimex, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // Without privileges the system accepts a filter only after no_new_privs is set, so the order
    // matters. Neither step can be undone in this process.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST_F(OpsTest, MonotonicClockCountsMillisecondsOfASleep) {
    uint32_t before = posix::MonotonicMilliseconds(&os_);
    posix::Sleep(&os_, 50);
    // Unsigned subtraction stays right even if the 32-bit counter wraps during the sleep.
    uint32_t slept = posix::MonotonicMilliseconds(&os_) - before;
    // The coarse clock moves in ticks of up to 4 ms.
    EXPECT_GE(slept, 45u);
    // A wide upper limit, since a busy computer may wake the thread late.
    EXPECT_LT(slept, 5000u);
}

TEST_F(OpsTest, SetLocalTimeSetsTheClockOnlyForAValidTime) {
    // Shared and anonymous, so it stays one piece of memory across the fork and the parent sees
    // what the child's handler wrote.
    g_clockCall = static_cast<ClockCall*>(
        mmap(nullptr, sizeof(ClockCall), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(g_clockCall, MAP_FAILED);
    *g_clockCall = ClockCall{};
    // Beyond the leap day, each row breaks one limit: a day the month does not have, month 13 or
    // 0, day 0, hour 24, minute 60, second 60, millisecond 1000, or a year too early.
    struct Case {
        SystemTime Time;
        int32_t Result;
    } cases[] = {
        {{2024, 2, 4, 29, 13, 45, 30, 250}, 1},   // a leap day
        {{2023, 2, 0, 29, 13, 45, 30, 0}, 0},     // no such day
        {{2023, 13, 0, 1, 0, 0, 0, 0}, 0},
        {{2023, 0, 0, 1, 0, 0, 0, 0}, 0},
        {{2023, 4, 0, 31, 0, 0, 0, 0}, 0},
        {{2023, 4, 0, 0, 0, 0, 0, 0}, 0},
        {{2023, 4, 0, 1, 24, 0, 0, 0}, 0},
        {{2023, 4, 0, 1, 0, 60, 0, 0}, 0},
        {{2023, 4, 0, 1, 0, 0, 60, 0}, 0},
        {{2023, 4, 0, 1, 0, 0, 0, 1000}, 0},
        {{1600, 4, 0, 1, 0, 0, 0, 0}, 0},
    };
    // The filter stays for the rest of a process's life, so it goes into a child and the test
    // program keeps its own system calls.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Leaves with _exit, so that the child does not run the test program's exit handling a
        // second time.
        if (!TrapClockChanges()) _exit(10);
        int failed = 0;
        for (const Case& c : cases) {
            int calls = g_clockCall->Calls;
            int32_t r = posix::SetLocalTime(&os_, &c.Time);
            // The result alone is not enough: a valid time must reach the system call exactly
            // once, and a refused one must not reach it at all.
            if (r != c.Result || g_clockCall->Calls != calls + (c.Result ? 1 : 0)) failed++;
        }
        // Checks made in the child would not count in the parent, so the number of failed cases
        // travels as the exit status, with 0 for success.
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // One row of the table is valid, so one call is recorded.
    ASSERT_EQ(g_clockCall->Calls, 1);
    EXPECT_EQ(g_clockCall->Clock, CLOCK_REALTIME);
    // The same moment in the C library's terms: years count from 1900, so 2024 is 124, and months
    // from 0, so February is 1.
    tm local{};
    local.tm_year = 124;
    local.tm_mon = 1;
    local.tm_mday = 29;
    local.tm_hour = 13;
    local.tm_min = 45;
    local.tm_sec = 30;
    // Lets mktime find out whether summer time applies, so the expected value follows the
    // computer's time zone.
    local.tm_isdst = -1;
    EXPECT_EQ(g_clockCall->When.tv_sec, mktime(&local));
    // 250 milliseconds times 1,000,000 nanoseconds.
    EXPECT_EQ(g_clockCall->When.tv_nsec, 250000000L);
    munmap(g_clockCall, sizeof(ClockCall));
}

}  // namespace
