// The settings table against what the library does: every row, each value
// below its limits, its default, above its limits, and a VMB node where the
// limits differ, loaded (and the service started) on a simulated computer.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "netservice/address.h"
#include "netservice/service.h"
#include "platform/sim/sim_platform.h"
#include "queues/region.h"
#include "shared/settings.h"

using namespace veltram;

namespace {

bool ReadAtStart(const Setting& s) { return s.Read == kReadAtServiceStart; }

// Takes the key's line out of the computer's file (a configured computer
// sets a few keys of its own).
void Unset(sim::Computer* c, const char* key) {
    std::string line = std::string(key) + "=";
    size_t at = c->Config.rfind("\n" + line);
    if (c->Config.compare(0, line.size(), line) == 0) at = 0;
    else if (at != std::string::npos) at++;
    if (at == std::string::npos) return;
    size_t end = c->Config.find('\n', at);
    c->Config.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
}

// What the library made of integer setting `id` with the file giving
// `value` (unset when null), on a VMB node or another. False when no
// observation of the row is known here: a new row needs one.
bool AppliedInt(SettingId id, const char* value, bool vmb, int64_t* applied) {
    const Setting& s = SettingOf(id);
    sim::World w;
    sim::Computer* c = w.AddComputer(true);
    if (vmb) c->SetConfig("Node_Type", "VMB");
    if (value)
        c->SetConfig(s.Key, value);
    else
        Unset(c, s.Key);
    sim::Process* p = c->Load();
    const SharedNodeState& sh = c->Shared;
    if (ReadAtStart(s)) EXPECT_EQ(CreateBrdThread(&p->St, 5, 0), 1) << s.Key;
    switch (id) {
    case kSetSingleComputer: *applied = sh.SingleComputer; return true;
    case kSetNetType: *applied = sh.NetType; return true;
    case kSetBasePort: *applied = sh.BasePort; return true;
    case kSetIrq1: case kSetIrq2: *applied = sh.NetStatusTable[id - kSetIrq1].Irq; return true;
    case kSetIoAddr1: case kSetIoAddr2:
        *applied = sh.NetStatusTable[id - kSetIoAddr1].IoAddr;
        return true;
    case kSetAlarmFifo: *applied = sh.Queues[kQueueAlarm].Size; return true;
    case kSetRtdbFifo: *applied = sh.Queues[kQueueRtdb].Size; return true;
    case kSetPtpFifo: *applied = sh.Queues[kQueuePtp].Size; return true;
    case kSetAnswerWindowUs: *applied = p->State.ReaderWindowUs; return true;
    case kSetKeepAlive: *applied = sh.Counters.KeepAliveMs; return true;
    case kSetRecvBuffer: {
        sim::SimSocket* sock = w.Find(sh.NetSockets[0].Socket);
        EXPECT_NE(sock, nullptr);
        *applied = sock ? sock->Options[kOptRecvBuffer] : -1;
        return true;
    }
    default: return false;
    }
}

// What the row says the library takes for `given`.
int64_t Expected(const Setting& s, int64_t given, bool vmb) {
    int64_t low = LowestOf(s, vmb);
    int64_t counted = s.Refusal == kRefuseLow16ToLimit ? static_cast<uint16_t>(given) : given;
    if (counted < low)
        return s.Refusal == kRefuseToDefault || s.Refusal == kRefuseBelowToDefault ? s.Default : low;
    if (counted > s.High) return s.Refusal == kRefuseToDefault ? s.Default : s.High;
    return counted;
}

void ExpectInt(SettingId id, const char* value, int64_t want, bool vmb) {
    int64_t applied = 0;
    ASSERT_TRUE(AppliedInt(id, value, vmb, &applied))
        << SettingOf(id).Key << ": no observation of the row in this test";
    EXPECT_EQ(applied, want) << SettingOf(id).Key << "=" << (value ? value : "(unset)")
                             << (vmb ? " on a VMB node" : "");
}

void CheckIntRow(SettingId id) {
    const Setting& s = SettingOf(id);
    // A key of VMB nodes only is read on one.
    bool vmb = s.Scope == kVmbNodeOnly;
    ExpectInt(id, nullptr, s.Default, vmb);
    ExpectInt(id, "not-a-number", s.Default, vmb);
    std::string v;
    if (s.Low != kNoLow) {
        v = std::to_string(int64_t{s.Low} - 1);
        ExpectInt(id, v.c_str(), Expected(s, int64_t{s.Low} - 1, vmb), vmb);
        v = std::to_string(s.Low);
        ExpectInt(id, v.c_str(), Expected(s, s.Low, vmb), vmb);
    } else {
        ExpectInt(id, "-7", -7, vmb);
    }
    if (s.High != kNoHigh) {
        v = std::to_string(s.High);
        ExpectInt(id, v.c_str(), s.High, vmb);
        v = std::to_string(int64_t{s.High} + 1);
        ExpectInt(id, v.c_str(), Expected(s, int64_t{s.High} + 1, vmb), vmb);
    } else {
        ExpectInt(id, "12345", 12345, vmb);
    }
    if (s.VmbLow != s.Low) {
        // The plain node's lowest is too low for a VMB node, and its own holds.
        v = std::to_string(s.Low);
        ExpectInt(id, v.c_str(), s.VmbLow, true);
        v = std::to_string(s.VmbLow);
        ExpectInt(id, v.c_str(), s.VmbLow, true);
        v = std::to_string(int64_t{s.VmbLow} - 1);
        ExpectInt(id, v.c_str(), s.VmbLow, true);
    }
    if (s.Scope == kVmbNodeOnly) {
        // A plain node ignores the key.
        int64_t applied = 0;
        ASSERT_TRUE(AppliedInt(id, "512", false, &applied));
        EXPECT_EQ(applied, 1) << s.Key;
    }
    // The row's own judgement agrees with the library's.
    if (s.Low != kNoLow) {
        IntSetting j = JudgeIntSetting(id, s.Low - 1, vmb);
        EXPECT_EQ(j.Value, Expected(s, int64_t{s.Low} - 1, vmb)) << s.Key;
        EXPECT_NE(j.Outcome, kSettingTaken) << s.Key;
    }
}

// A text row kept in a record: the text the library keeps for `value`.
bool AppliedText(SettingId id, const char* value, std::string* applied) {
    const Setting& s = SettingOf(id);
    sim::World w;
    sim::Computer* c = w.AddComputer(false);
    // Written as a file holds it: the store writes lines of 160 bytes at
    // most, and a path may be longer.
    if (value) {
        c->Config += std::string(s.Key) + "=" + value + "\n";
        c->ConfigExists = true;
    }
    sim::Process* p = c->Load();
    const SharedNodeState& sh = c->Shared;
    switch (id) {
    case kSetAutoSetIp: *applied = p->State.AutoSetIp; return true;
    case kSetDrv1: case kSetDrv2: *applied = sh.NetStatusTable[id - kSetDrv1].DriverName; return true;
    case kSetNetIp1: case kSetNetIp2: *applied = sh.NetStatusTable[id - kSetNetIp1].NetIp; return true;
    case kSetNet1: case kSetNet2: {
        char text[32] = {};
        ReadNetAddressText(&p->St, static_cast<uint16_t>(id - kSetNet1 + 1), text);
        *applied = text;
        return true;
    }
    case kSetNodeType:
        *applied = sh.IsVmbNode ? "VMB" : "";
        return true;
    case kSetAuth:
        // Read at the start of the service: the text it started with.
        CreateBrdThread(&p->St, 1, 0);
        *applied = sh.Auth.ModeText;
        return true;
    case kSetAuthKey:
    case kSetAuthControlKey:
        // The files the start read the keys from.
        c->SetConfig("Node_Auth", "accept");
        CreateBrdThread(&p->St, 1, 0);
        *applied = p->State.Auth.KeyPaths[id - kSetAuthKey];
        return true;
    default: return false;
    }
}

void CheckTextRow(SettingId id) {
    const Setting& s = SettingOf(id);
    std::string applied;
    if (!AppliedText(id, nullptr, &applied)) {
        ADD_FAILURE() << s.Key << ": no observation of the row in this test";
        return;
    }
    EXPECT_EQ(applied, s.DefaultText ? s.DefaultText : "") << s.Key;
    if (id == kSetNodeType) {
        ASSERT_TRUE(AppliedText(id, "vmb", &applied));
        EXPECT_EQ(applied, "VMB");
        return;
    }
    // A text longer than the row keeps is cut to it.
    std::string longer(s.TextSize + 5, 'x');
    ASSERT_TRUE(AppliedText(id, longer.c_str(), &applied));
    EXPECT_EQ(applied, std::string(s.TextSize - 1u, 'x')) << s.Key;
}

TEST(SettingsTable, EveryRowIsWhatTheLibraryDoes) {
    for (int i = 0; i < kSettingCount; i++) {
        SettingId id = static_cast<SettingId>(i);
        const Setting& s = SettingOf(id);
        SCOPED_TRACE(s.Key);
        switch (s.Kind) {
        case kSettingInteger: CheckIntRow(id); break;
        case kSettingText: case kSettingAddress: CheckTextRow(id); break;
        case kSettingNodeList: {
            // Below, within and above the node numbers: the bad entry is named.
            sim::World w;
            sim::Computer* c = w.AddComputer(false);
            std::string list = std::to_string(s.Low) + "," + std::to_string(s.High) + "," +
                               std::to_string(s.High + 1);
            c->SetConfig(s.Key, list);
            c->Load();
            ASSERT_EQ(c->Notices.size(), 1u);
            EXPECT_NE(c->Notices[0].find("entry 3"), std::string::npos) << c->Notices[0];
            EXPECT_NE(c->Shared.Trusted.Nodes[s.High / 32] & (1u << (s.High % 32)), 0u);
            EXPECT_NE(c->Shared.Trusted.Nodes[0] & 1u, 0u);
            break;
        }
        case kSettingMask: {
            sim::World w;
            sim::Computer* c = w.AddComputer(false);
            c->SetConfig(s.Key, "255.255.255");
            sim::Process* p = c->Load();
            uint8_t mask[4];
            ReadNetMask(&p->St, static_cast<uint16_t>(id - kSetMask1 + 1), mask);
            const uint8_t want[4] = {255, 255, 255, 0};
            EXPECT_EQ(std::memcmp(mask, want, 4), 0);
            break;
        }
        }
    }
}

TEST(SettingsTable, KeysAreFoundAsSpelled) {
    for (const Setting& s : kSettings) EXPECT_EQ(FindSetting(s.Key), &s);
    EXPECT_EQ(FindSetting("node_rtdbfifo"), nullptr);
    EXPECT_EQ(FindSetting("IPAddress_Net3"), nullptr);
}

TEST(SettingsTable, PairsOfNetKeysFollowEachOther) {
    for (SettingId first : {kSetIrq1, kSetIoAddr1, kSetDrv1, kSetNetIp1, kSetNet1, kSetMask1}) {
        std::string one = SettingOf(first).Key, two = SettingOf(NetSetting(first, 2)).Key;
        EXPECT_EQ(one.back(), '1');
        EXPECT_EQ(two, one.substr(0, one.size() - 1) + "2");
    }
}

std::string FileText(const char* relative) {
    std::ifstream in(std::string(VELTRAM_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The key as the manual names it: IRQ1 and IRQ2 are "IRQ N".
std::string ManualName(const Setting& s) {
    std::string key = s.Key;
    char last = key.back();
    std::string stem = key.substr(0, key.size() - 1);
    if ((last == '1' || last == '2') && FindSetting((stem + (last == '1' ? "2" : "1")).c_str()))
        return stem + " N";
    return key;
}

// The example configuration and the manual page write the table again for
// people: every key at its default, its limits, and when it is read.
TEST(SettingsTable, TheExampleFileGivesEveryKeyAtItsDefault) {
    std::string conf = FileText("dist/etc/veltram.conf");
    ASSERT_FALSE(conf.empty());
    int lines = 0;
    std::istringstream in(conf);
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 2 || line[0] != '#' || line.find('=') == std::string::npos) continue;
        std::string key = line.substr(1, line.find('=') - 1), value = line.substr(line.find('=') + 1);
        if (key.find(' ') != std::string::npos) continue;
        const Setting* s = FindSetting(key.c_str());
        ASSERT_NE(s, nullptr) << key << " is no key of the table";
        lines++;
        if (s->Kind == kSettingInteger)
            EXPECT_EQ(value, std::to_string(s->Default)) << key;
        else
            EXPECT_EQ(value, s->DefaultText ? s->DefaultText : "") << key;
    }
    EXPECT_EQ(lines, kSettingCount);
}

TEST(SettingsTable, TheManualPageSaysWhatTheTableSays) {
    std::string page = FileText("docs/man/veltram.conf.5");
    ASSERT_FALSE(page.empty());
    size_t keys = page.find(".SH KEYS");
    ASSERT_NE(keys, std::string::npos);
    // When each key is read: the section that names it.
    size_t first = page.find(".B at the first load"), every = page.find(".B at every load"),
           start = page.find(".B when the service starts");
    ASSERT_TRUE(first < every && every < start && start < keys);
    for (const Setting& s : kSettings) {
        std::string name = ManualName(s);
        size_t at = page.find("\n.BR " + name, first);
        ASSERT_LT(at, keys) << name << " is not in WHEN A KEY IS READ";
        size_t section = at > start ? start : at > every ? every : first;
        size_t want = s.Read == kReadAtFirstLoad ? first : s.Read == kReadAtServiceStart ? start : every;
        EXPECT_EQ(section, want) << name;
        // Its entry: "(... L to H, default D)" and, where a VMB node's
        // lowest differs, that number in its text.
        size_t entry = page.find("\n.BR " + name + " \" (", keys);
        ASSERT_NE(entry, std::string::npos) << name << " has no entry";
        size_t close = page.find(")\"", entry);
        std::string head = page.substr(entry, close - entry);
        std::string body = page.substr(entry, page.find("\n.TP", entry + 1) - entry);
        if (s.Kind != kSettingInteger) continue;
        EXPECT_NE(head.find(std::to_string(s.Default)), std::string::npos) << head;
        if (s.Low != kNoLow)
            EXPECT_TRUE(head.find(std::to_string(s.Low) + " to " + std::to_string(s.High)) != std::string::npos ||
                        head.find(std::to_string(s.Low) + " or " + std::to_string(s.High)) != std::string::npos)
                << head;
        if (s.VmbLow != s.Low) EXPECT_NE(body.find(std::to_string(s.VmbLow)), std::string::npos) << body;
    }
}

}  // namespace
