// The configuration store over a configuration file.
#include <gtest/gtest.h>

#include <string>

#include "platform/sim/sim_platform.h"
#include "shared/config_store.h"
#include "shared/reason.h"

using namespace veltram;

namespace {

// Runs ConfigStore against the configuration text of one simulated computer, checking both what it
// returns and the exact text it leaves behind. SetUp loads a process first, because the store
// works through that process's Os. File then replaces the computer's text, and Store builds a new
// store on each call, so checks after a write go through a new store or straight to c->Config.
struct ConfigFixture : ::testing::Test {
    sim::World w;
    sim::Computer* c = w.AddComputer(false);
    sim::Process* p = nullptr;
    void SetUp() override { p = c->Load(); }
    ConfigStore Store() { return ConfigStore(&p->Os); }
    void File(const std::string& text) {
        c->Config = text;
        c->ConfigExists = true;
    }
};

TEST_F(ConfigFixture, ReadsKeysExactlyWithBlanksAroundTheEqualsSign) {
    File("# a comment line\n"
        "  Node_Type = VMB \r\n"
        "NetType=1\n"
        "nettype=7\n"
        "#NetIP1=10.0.0\n"
        "Node_RtdbFifo\t=  -42\n"
        "IPAddress_Net1=198.51.100.1\n"
        "Bad=12x\n"
        "Wide=99999999999\n"
        "NetType=5\n");
    struct Case {
        const char* key;
        bool intFound;
        int32_t intValue;
        const char* text;   // null: absent
    } cases[] = {
        {"Node_Type", false, 0, "VMB "},             // trailing blank kept, CR dropped
        {"NetType", true, 1, "1"},                   // the first line of a key wins
        {"NETTYPE", false, 0, nullptr},              // keys are case-sensitive
        {"NetIP1", false, 0, nullptr},               // comments are not keys
        {"Node_RtdbFifo", true, -42, "-42"},
        {"IPAddress_Net1", false, 0, "198.51.100.1"},
        {"Bad", false, 0, "12x"},                    // not a number: absent as an int
        {"Wide", true, INT32_MAX, "99999999999"},    // saturates
        {"Missing", false, 0, nullptr},
    };
    ConfigStore store = Store();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.key);
        // A key that is absent or not a number must leave the caller's variable alone, so 12345
        // has to survive a read that returns 0.
        int32_t v = 12345;
        EXPECT_EQ(store.GetInt(k.key, &v) != 0, k.intFound);
        EXPECT_EQ(v, k.intFound ? k.intValue : 12345);
        char text[40] = "untouched";
        EXPECT_EQ(store.GetText(k.key, text, sizeof text) != 0, k.text != nullptr);
        EXPECT_STREQ(text, k.text ? k.text : "untouched");
    }
    // The keys the file sets, in its order, as the reads above find them.
    const char* keys[] = {"Node_Type", "NetType", "nettype", "Node_RtdbFifo", "IPAddress_Net1",
                          "Bad", "Wide", "NetType"};
    char key[16];
    // KeyAt numbers key lines, not distinct keys: the two comment lines take no index, and the
    // repeated NetType shows up at both 1 and 7.
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(store.KeyAt(i, key, sizeof key), 1) << i;
        EXPECT_STREQ(key, keys[i]);
    }
    EXPECT_EQ(store.KeyAt(8, key, sizeof key), 0);
    EXPECT_EQ(store.KeyAt(-1, key, sizeof key), 0);
    ASSERT_EQ(store.KeyAt(3, key, 5), 1);   // cut to the buffer
    EXPECT_STREQ(key, "Node");
}

TEST_F(ConfigFixture, StringReadStopsAtTheBufferSize) {
    File("DRV1=ABCDEFGHIJ\n");
    char text[5] = "zzzz";
    // Four characters and the terminator fill the five bytes; a cut value still counts as found.
    EXPECT_NE(Store().GetText("DRV1", text, sizeof text), 0);
    EXPECT_STREQ(text, "ABCD");
}

TEST_F(ConfigFixture, MissingFileIsAnEmptyStore) {
    c->ConfigExists = false;
    int32_t v = 3;
    EXPECT_EQ(Store().GetInt("NetType", &v), 0);
    EXPECT_EQ(v, 3);
}

TEST_F(ConfigFixture, WriteKeepsEveryOtherLine) {
    File("# plant 4\nNetType = 0\nNode_Type=VMB \n# end");
    // The changed line is written anew without its blanks, while the blank after VMB must survive.
    ASSERT_EQ(Store().SetInt("NetType", 1), 0);
    EXPECT_EQ(c->Config, "# plant 4\nNetType=1\nNode_Type=VMB \n# end");
    // The text has no final newline, so SetInt must end the last line before it appends, or the
    // new key would become part of the "# end" comment.
    ASSERT_EQ(Store().SetInt("IPAddress_BasePort", 4400), 0);
    EXPECT_EQ(c->Config, "# plant 4\nNetType=1\nNode_Type=VMB \n# end\nIPAddress_BasePort=4400\n");
    int32_t v = 0;
    EXPECT_NE(Store().GetInt("IPAddress_BasePort", &v), 0);
    EXPECT_EQ(v, 4400);
}

TEST_F(ConfigFixture, WriteCreatesAMissingFile) {
    c->ConfigExists = false;
    c->Config.clear();
    ASSERT_EQ(Store().SetInt("NetType", 0), 0);
    EXPECT_EQ(c->Config, "NetType=0\n");
}

TEST_F(ConfigFixture, FileTooLargeIsNeverRewritten) {
    // The first line adds ten bytes to kConfigFileMax fill characters, so the text is ten over the
    // limit although the key itself sits at the very start.
    File("NetType=0\n" + std::string(kConfigFileMax, '#'));
    EXPECT_EQ(Store().SetInt("NetType", 1), VELTRAM_E_CONFIG_WRITE);
    EXPECT_EQ(c->Config.substr(0, 10), "NetType=0\n");
}

TEST_F(ConfigFixture, FailedWriteReportsFailure) {
    c->FailCall(sim::Op::ConfigWrite, 1, -1);
    EXPECT_EQ(Store().SetInt("NetType", 1), VELTRAM_E_CONFIG_WRITE);
}

}  // namespace
