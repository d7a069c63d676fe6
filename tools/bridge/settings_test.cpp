// The bridge's reading of its settings file and of the send topics.
#include "settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "veltram.h"

namespace {

// One settings text with the result and message expected of it; a null `said` means that nothing
// at all may be printed.
struct FileCase {
    const char* name;
    std::string text;
    bool ok;
    const char* said;   // in the messages, or null
};

// The texts are read under the name "x", hence the "x:LINE:" in the messages. The NUL case gives
// its length of 24 explicitly, since a string built from the bare literal would end at the NUL.
// That line also repeats a key, which shows that the NUL check comes before the one for
// duplicates.
TEST(BridgeSettings, FileLines) {
    const FileCase cases[] = {
        {"keys, comments and blanks", "# x\n  buffer = 64 \r\nkeepalive=5\nusername=plant\n", true, nullptr},
        {"the first of a duplicate counts", "buffer=64\nbuffer=128\n", true, "x:2: buffer is set again; line 1 counts"},
        {"a NUL is an error with its line", std::string("username=a\nusername=b\0c\n", 24), false, "x:2: a NUL byte"},
        {"an over-long line is one error with its line", "buffer=64\nusername=" + std::string(2000, 'u') + "\n",
         false, "x:2: longer than 1023 characters"},
        {"no key", "buffer\n", false, "x:1: not Key=Value"},
        {"an unknown key", "bufer=64\n", false, "x:1: no such key 'bufer'"},
        {"a number with a sign", "buffer=+64\n", false, "x:1: buffer is 16 to 1000000 messages"},
        {"a number below its range", "keepalive=4\n", false, "x:1: keepalive is 5 to 65535 seconds"},
        {"a text too long for its key", "client_id=" + std::string(64, 'c') + "\n", false,
         "x:1: client_id is longer than 63 characters"},
        {"a certificate without its key", "cert_file=/c\n", false, "x: cert_file and key_file go together"},
    };
    for (const FileCase& c : cases) {
        // Fresh defaults for each case, so no key set by one case is left over for the next.
        Settings s;
        DefaultSettings(&s);
        testing::internal::CaptureStderr();
        bool ok = ReadSettingsText(c.text.data(), c.text.size(), "x", &s);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.name << ": " << said;
        if (c.said) {
            EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
        }
        if (!c.said) {
            EXPECT_EQ(said, "") << c.name;
        }
        // One line, one message.
        if (c.said) {
            // The first line feed must also be the last character, which holds for exactly one
            // complete line of output.
            EXPECT_EQ(said.find('\n'), said.size() - 1) << c.name << ": " << said;
        }
        // The return value and the warning do not tell which value was kept, so this case looks at
        // the setting too.
        if (std::string(c.name) == "the first of a duplicate counts") {
            EXPECT_EQ(s.buffer, 64u);
        }
    }
}

// A FIFO, a directory and a file others may read are refused at once.
TEST(BridgeSettings, OnlyAPrivatePlainFile) {
    // A writable array, because mkdtemp puts the name it made in place of the X's.
    char dir[] = "/tmp/bridge-settings.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string fifo = std::string(dir) + "/fifo", open = std::string(dir) + "/open",
                mine = std::string(dir) + "/mine";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& p : {open, mine}) {
        // The local string `open` hides the system call, hence the leading colons.
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "buffer=64\n", 10), 10);
        close(fd);
    }
    // chmod is not subject to the umask. Had 0644 been given at creation, a umask of 077 would
    // leave 0600 and the file would be accepted.
    chmod(open.c_str(), 0644);
    struct Case {
        std::string path;
        bool ok;
        const char* said;
    } cases[] = {
        {fifo, false, "is not a plain file"},
        {dir, false, "is not a plain file"},
        {open, false, "readable by it only"},
        {mine, true, nullptr},
    };
    // The FIFO has no writer, so a blocking open would hang the test here. The directory opens
    // without error and is refused only by the check for a regular file.
    for (const Case& c : cases) {
        Settings s;
        DefaultSettings(&s);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ReadSettingsFile(c.path.c_str(), &s), c.ok) << c.path;
        std::string said = testing::internal::GetCapturedStderr();
        if (c.said) {
            EXPECT_NE(said.find(c.said), std::string::npos) << c.path << ": " << said;
        }
    }
    // The directory has to be empty before rmdir can remove it.
    for (const std::string& p : {fifo, open, mine}) unlink(p.c_str());
    rmdir(dir);
}

// -18446744073709551599 is 17 modulo 2^64, so a parser that wraps negative numbers, as strtoul
// may, would take it for packet type 17. The other refused rows are second spellings of a valid
// topic, values just out of range, or missing and surplus parts.
TEST(BridgeSettings, SendTopicsAreCanonical) {
    struct Case {
        const char* rest;
        bool ok;
        uint16_t type, dest;
    } cases[] = {
        {"17/12", true, 17, 12},
        {"0/all", true, 0, VELTRAM_BROADCAST},
        {"65535/127", true, 65535, 127},
        {"017/12", false, 0, 0},
        {"17/012", false, 0, 0},
        {" 17/12", false, 0, 0},
        {"17/12 ", false, 0, 0},
        {"+17/12", false, 0, 0},
        {"-18446744073709551599/12", false, 0, 0},
        {"65536/12", false, 0, 0},
        {"17/128", false, 0, 0},
        {"17/0", false, 0, 0},
        {"17/ALL", false, 0, 0},
        {"17/12/3", false, 0, 0},
        {"17", false, 0, 0},
        {"/12", false, 0, 0},
    };
    for (const Case& c : cases) {
        uint16_t type = 0, dest = 0;
        EXPECT_EQ(ParseSendTopic(c.rest, &type, &dest), c.ok) << c.rest;
        // Outputs are compared only for accepted topics; the zeros in the refused rows are
        // fillers.
        if (c.ok) {
            EXPECT_EQ(type, c.type) << c.rest;
        }
        if (c.ok) {
            EXPECT_EQ(dest, c.dest) << c.rest;
        }
    }
}

// Covers both forms of a rule, with and without a destination, and the ways a list can end badly:
// nothing after a comma, nothing after a slash, or no text.
TEST(BridgeSettings, AllowLists) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"17/12,512", true}, {"5/all", true}, {"17,5", true}, {"017", false}, {"17/0", false},
        {"17/", false},      {"17,", false},  {"", false},    {"17/12x", false},
    };
    for (const Case& c : cases) {
        Settings s;
        DefaultSettings(&s);
        EXPECT_EQ(ParseAllow(c.text, &s), c.ok) << c.text;
    }
    Settings s;
    DefaultSettings(&s);
    ASSERT_TRUE(ParseAllow("17/12,512", &s));
    EXPECT_TRUE(Allowed(s, 17, 12));
    // A rule for one node does not cover a broadcast, though a broadcast would reach that node
    // too; the rule without a destination covers node 40.
    EXPECT_FALSE(Allowed(s, 17, VELTRAM_BROADCAST));
    EXPECT_TRUE(Allowed(s, 512, 40));
}

}  // namespace
