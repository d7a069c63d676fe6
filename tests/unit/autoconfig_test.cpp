// Computer name and adapter addresses from the node number, against
// registry fixtures of a simulated computer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "autoconfig/autoconfig.h"
#include "netservice/address.h"
#include "platform/sim/sim_platform.h"

using namespace veltram;

namespace {

// The computer name is held under two keys, and AutoSetComputerName treats each by itself: it
// compares the stored name, writes only on a difference, and passes over a key that is missing or
// cannot be read.
const std::string kActive = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";
const std::string kNext = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";

constexpr uint32_t kRegBinaryType = 3;

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The instance number follows the driver name directly: NE2000 and 1 give the service key NE20001.
// The values that identify an adapter stand here, its IP address one key deeper under Tcpip.
std::string Parameters(const std::string& driver, int instance) {
    return "SYSTEM\\CurrentControlSet\\Services\\" + driver + std::to_string(instance) +
           "\\Parameters";
}
std::string Tcpip(const std::string& driver, int instance) {
    return Parameters(driver, instance) + "\\Tcpip";
}
std::string NetTrans(const char* number) {
    return std::string("SYSTEM\\CurrentControlSet\\Services\\Class\\NetTrans\\") + number;
}

struct Host {
    sim::World W;
    sim::Computer* C;
    sim::Process* P;
    // Configured without addresses unless told otherwise.
    explicit Host(const char* autoSetIp = "NO", bool vmb = false) {
        C = W.AddComputer(false);
        P = C->Load();
        C->Shared.IsVmbNode = vmb ? 1 : 0;
        SetAutoSetIp(autoSetIp);
    }
    void SetAutoSetIp(const char* text) {
        std::memset(P->State.AutoSetIp, 0, sizeof P->State.AutoSetIp);
        std::strncpy(P->State.AutoSetIp, text, sizeof P->State.AutoSetIp - 1);
    }
    NetStatus& Net(int n) { return C->Shared.NetStatusTable[n]; }
    void Adapter(const std::string& driver, int instance, const char* identity, uint32_t value,
                 const char* address) {
        C->SetRegistryDword(Parameters(driver, instance), identity, value);
        if (address) C->SetRegistryString(Tcpip(driver, instance), "IPAddress", address, kRegMultiSz);
    }
    // Attempts count too: a key that does not exist is still listed once the walk has tried to
    // open it.
    bool Opened(const std::string& path) const {
        return std::find(C->RegOpened.begin(), C->RegOpened.end(), path) != C->RegOpened.end();
    }
};

struct NameCase {
    uint16_t Node;
    bool Vmb;
    const char* AutoSetIp;
    int32_t Result;
};

// The rows pin the edges of the node ranges: an ordinary node is renamed at 40, 61 and 100 but not
// at 41, 60 or 101, and one with IsVmbNode set is renamed at 40 but not at 41, 61 or 100. The
// setting must be exactly YES, in upper or lower case; a trailing blank or an extra letter turns
// it off.
TEST(AutoSetComputerName, NodeRangesAndTheSetting) {
    const NameCase cases[] = {
        {40, false, "YES", 1},  {41, false, "YES", 0},  {60, false, "YES", 0},
        {61, false, "YES", 1},  {100, false, "YES", 1}, {101, false, "YES", 0},
        {40, true, "YES", 1},   {41, true, "YES", 0},   {61, true, "YES", 0},
        {100, true, "YES", 0},  {1, false, "yes", 1},   {2, false, "Yes", 1},
        {3, false, "YES ", 0},  {4, false, "NO", 0},    {5, false, "", 0},
        {6, false, "YESS", 0},
    };
    for (const NameCase& k : cases) {
        SCOPED_TRACE(testing::Message() << "node " << k.Node << " vmb " << k.Vmb << " AutoSetIp '"
                                        << k.AutoSetIp << "'");
        Host h(k.AutoSetIp, k.Vmb);
        h.C->SetRegistryString(kActive, "ComputerName", "OLDNAME");
        h.C->SetRegistryString(kNext, "ComputerName", "OLDNAME");
        EXPECT_EQ(AutoSetComputerName(&h.P->St, k.Node), k.Result);
        // A rename writes both keys, so node 40 gives VMB40 twice and two writes. The two fixture
        // calls above are not counted in RegistryWrites, as the rows with 0 show.
        std::string want = k.Result ? "VMB" + std::to_string(k.Node) : "OLDNAME";
        EXPECT_EQ(h.C->RegistryString(kActive, "ComputerName"), want);
        EXPECT_EQ(h.C->RegistryString(kNext, "ComputerName"), want);
        EXPECT_EQ(h.C->RegistryWrites, k.Result ? 2 : 0);
    }
}

TEST(AutoSetComputerName, OnlyTheFirstProcessHasTheSetting) {
    sim::World w;
    sim::Computer* c = w.AddComputer();
    c->SetConfig("AutoSetIP", "yes");
    c->SetRegistryString(kActive, "ComputerName", "OLDNAME");
    sim::Process* first = c->Load();
    sim::Process* second = c->Load();
    EXPECT_STREQ(second->State.AutoSetIp, "");
    EXPECT_EQ(AutoSetComputerName(&second->St, 12), 0);
    EXPECT_EQ(c->RegistryWrites, 0);
    EXPECT_EQ(AutoSetComputerName(&first->St, 12), 1);
    EXPECT_STREQ(first->State.AutoSetIp, "YES");   // upper-cased in place
    EXPECT_EQ(c->RegistryString(kActive, "ComputerName"), "VMB12");
}

TEST(AutoSetComputerName, WritesOnlyWhatDiffers) {
    {
        Host h("YES");
        h.C->SetRegistryString(kActive, "ComputerName", "VMB12");
        h.C->SetRegistryString(kNext, "ComputerName", "VMB12");
        EXPECT_EQ(AutoSetComputerName(&h.P->St, 12), 0);
        EXPECT_EQ(h.C->RegistryWrites, 0);
    }
    {
        // Case counts.
        Host h("YES");
        h.C->SetRegistryString(kActive, "ComputerName", "vmb12");
        h.C->SetRegistryString(kNext, "ComputerName", "VMB12");
        EXPECT_EQ(AutoSetComputerName(&h.P->St, 12), 1);
        EXPECT_EQ(h.C->RegistryWrites, 1);
    }
    {
        // Only the active name exists; it keeps its value type.
        Host h("YES");
        h.C->SetRegistryString(kActive, "ComputerName", "OTHER", 2);
        EXPECT_EQ(AutoSetComputerName(&h.P->St, 12), 1);
        EXPECT_EQ(h.C->RegistryString(kActive, "ComputerName"), "VMB12");
        // The stored type 2 must survive the write, and the new data is the five characters of
        // VMB12 plus a terminating zero, 6 bytes.
        EXPECT_EQ(h.C->Registry[Lower(kActive)]["computername"].Type, 2u);
        EXPECT_EQ(h.C->Registry[Lower(kActive)]["computername"].Data.size(), 6u);
        EXPECT_FALSE(h.C->HasRegistryValue(kNext, "ComputerName"));
    }
    {
        // Neither key: nothing to write.
        Host h("YES");
        EXPECT_EQ(AutoSetComputerName(&h.P->St, 12), 0);
        EXPECT_EQ(h.C->RegistryWrites, 0);
    }
}

TEST(AutoSetComputerName, StoredNamesWithoutTerminator) {
    Host h("YES");
    // "VMB12" stored without its zero equals the new name; 40 letters
    // without a zero are read no further than their 40 bytes.
    h.C->SetRegistry(kActive, "ComputerName", kRegSz, {'V', 'M', 'B', '1', '2'});
    h.C->SetRegistry(kNext, "ComputerName", kRegSz, std::vector<uint8_t>(40, 'A'));
    EXPECT_EQ(AutoSetComputerName(&h.P->St, 12), 1);
    EXPECT_EQ(h.C->RegistryWrites, 1);
    // Still 5 bytes: a rewrite would have added the zero and made it 6, so the single write went
    // to the other key.
    EXPECT_EQ(h.C->Registry[Lower(kActive)]["computername"].Data.size(), 5u);
    EXPECT_EQ(h.C->RegistryString(kNext, "ComputerName"), "VMB12");

    // A name longer than the 40-byte buffer cannot be read: the key is passed over.
    Host g("YES");
    g.C->SetRegistry(kActive, "ComputerName", kRegSz, std::vector<uint8_t>(41, 'A'));
    EXPECT_EQ(AutoSetComputerName(&g.P->St, 12), 0);
    EXPECT_EQ(g.C->RegistryWrites, 0);
}

// One configured address, here net A's, is enough to leave both nets out of the adapter search,
// although an adapter that would match net A is present.
TEST(AutoSetAdapterAddresses, AConfiguredAddressSkipsTheRegistry) {
    Host h("YES");
    h.C->SetConfig("IPAddress_Net1", "198.51.100.1");
    h.Adapter("NE2000", 1, "InterruptNumber", 10, "203.0.113.50");
    ReadAllNetAddressTexts(&h.P->St);   // as the service start hands them over
    EXPECT_EQ(AutoSetAdapterAddresses(&h.P->St, 12), 0);
    EXPECT_STREQ(h.Net(0).IpAddress, "198.51.100.1");
    EXPECT_STREQ(h.Net(1).IpAddress, "");
    EXPECT_TRUE(h.C->RegOpened.empty());
    EXPECT_EQ(h.C->RegistryWrites, 0);
}

// Without the setting, the adapters' own addresses are copied into the status table and the
// registry is left alone. Net A's interrupt number is not set here and matches 10 as loaded. The
// adapters stand in reverse order, so net A has to pass instance 1 to reach its own.
TEST(AutoSetAdapterAddresses, NtWithoutTheSettingTakesTheAdapterAddresses) {
    Host h("NO");
    h.Net(1).Irq = 11;
    h.Adapter("NE2000", 1, "InterruptNumber", 11, "203.0.113.50");
    h.Adapter("NE2000", 2, "InterruptNumber", 10, "198.51.100.50");
    EXPECT_EQ(AutoSetAdapterAddresses(&h.P->St, 12), 0);
    EXPECT_STREQ(h.Net(0).IpAddress, "198.51.100.50");
    EXPECT_STREQ(h.Net(1).IpAddress, "203.0.113.50");
    EXPECT_EQ(h.C->RegistryWrites, 0);
    // Net A's walk stopped at the adapter it found.
    EXPECT_TRUE(h.Opened(Parameters("NE2000", 2)));
    EXPECT_TRUE(h.Opened(Parameters("NE2000", 1)));
    EXPECT_EQ(std::count(h.C->RegOpened.begin(), h.C->RegOpened.end(), Parameters("NE2000", 3)), 0);
}

// The wanted address is the net's NetIp followed by the node number: 198.51.100 and node 12 give
// 198.51.100.12. The result of 1 says that an adapter was changed.
TEST(AutoSetAdapterAddresses, NtWithTheSettingRewritesADifferentAddress) {
    Host h("yes");
    std::strcpy(h.Net(0).NetIp, "198.51.100");
    std::strcpy(h.Net(1).NetIp, "203.0.113");
    h.Net(1).Irq = 11;
    h.Adapter("NE2000", 1, "InterruptNumber", 10, "198.51.100.50");
    h.Adapter("NE2000", 2, "InterruptNumber", 11, "203.0.113.12");
    EXPECT_EQ(AutoSetAdapterAddresses(&h.P->St, 12), 1);
    // Net A's adapter is rewritten, and net A has no address until the restart.
    const sim::RegValue& a = h.C->Registry[Lower(Tcpip("NE2000", 1))]["ipaddress"];
    EXPECT_EQ(a.Type, kRegMultiSz);
    // The literal's own zero follows the written one: 13 characters and two zeros make 15 bytes,
    // and sizeof takes in both.
    const char want[] = "198.51.100.12\0";   // and the closing empty string
    EXPECT_EQ(a.Data, std::vector<uint8_t>(want, want + sizeof want));
    EXPECT_STREQ(h.Net(0).IpAddress, "");
    // Net B's already holds the new address: taken, not written.
    EXPECT_STREQ(h.Net(1).IpAddress, "203.0.113.12");
    EXPECT_EQ(h.C->RegistryWrites, 1);
}

TEST(AutoSetAdapterAddresses, NtAdapterChosenBySlotNumber) {
    Host h("NO");
    // An IoAddr of 65535 makes Irq count as a slot number. Instance 1 has interrupt 3 but slot 2
    // and must be passed over; instances 2 and 3 both have slot 3, and the lower one wins.
    h.Net(0).IoAddr = 65535;
    h.Net(0).Irq = 3;
    h.Net(1).Irq = 99;   // no adapter for net B
    h.Adapter("NE2000", 1, "InterruptNumber", 3, "198.51.100.61");
    h.C->SetRegistryDword(Parameters("NE2000", 1), "SlotNumber", 2);
    h.Adapter("NE2000", 2, "SlotNumber", 3, "198.51.100.62");
    h.Adapter("NE2000", 3, "SlotNumber", 3, "198.51.100.63");
    EXPECT_EQ(AutoSetAdapterAddresses(&h.P->St, 12), 0);
    EXPECT_STREQ(h.Net(0).IpAddress, "198.51.100.62");
    EXPECT_STREQ(h.Net(1).IpAddress, "");
    // Net B tried every instance, 1 to 9, and no more.
    EXPECT_TRUE(h.Opened(Parameters("NE2000", 9)));
    EXPECT_FALSE(h.Opened(Parameters("NE2000", 10)));
    EXPECT_FALSE(h.Opened(Parameters("NE2000", 0)));
}

TEST(AutoSetAdapterAddresses, NtInstancesThatCannotBeUsedArePassedOver) {
    Host h("NO");
    // The driver name picks which service keys are walked, here EL90X1 and up in place of the
    // NE2000 keys that match when no name is set.
    std::strcpy(h.Net(0).DriverName, "EL90X");
    h.Net(1).Irq = 99;
    // 1: matching number but no Tcpip key; 2: the number is no 32-bit value
    // the walk can read; 3: the one.
    h.Adapter("EL90X", 1, "InterruptNumber", 10, nullptr);
    // Eight bytes of binary data in place of a 32-bit number. The instance has a readable address,
    // so taking it by mistake would show as 198.51.100.72.
    h.C->SetRegistry(Parameters("EL90X", 2), "InterruptNumber", kRegBinaryType, std::vector<uint8_t>(8, 10));
    h.C->SetRegistryString(Tcpip("EL90X", 2), "IPAddress", "198.51.100.72", kRegMultiSz);
    h.Adapter("EL90X", 3, "InterruptNumber", 10, "198.51.100.73");
    EXPECT_EQ(AutoSetAdapterAddresses(&h.P->St, 12), 0);
    EXPECT_STREQ(h.Net(0).IpAddress, "198.51.100.73");
    // The interrupt number matched, so the walk went on to the address key; its absence moved the
    // walk to the next instance and did not end it.
    EXPECT_TRUE(h.Opened(Tcpip("EL90X", 1)));
}

TEST(AutoSetAdapterAddresses, NtAddressesAreCutToTheField) {
    Host h("NO");
    h.Net(1).Irq = 99;
    h.Adapter("NE2000", 1, "InterruptNumber", 10, nullptr);
    // 32 bytes without any zero: read within its size, cut to 19 characters.
    h.C->SetRegistry(Tcpip("NE2000", 1), "IPAddress", kRegMultiSz,
                     std::vector<uint8_t>(32, '7'));
    EXPECT_EQ(AutoSetAdapterAddresses(&h.P->St, 12), 0);
    EXPECT_EQ(std::string(h.Net(0).IpAddress), std::string(19, '7'));
}

// This family reads numbered transport keys instead of driver instances: the first address found
// goes to net A and the second to net B, with 0001 skipped because it has no IpAddress. The
// setting is YES, yet nothing is written and the result is 0. The NE2000 adapter would match net A
// in the other walk, and here its key must stay unopened.
TEST(AutoSetAdapterAddresses, NinetyFiveFamilyTakesTheFirstTwoTransports) {
    Host h("YES");
    h.C->Family = kFamily95;
    h.C->SetRegistryString(NetTrans("0000"), "IpAddress", "198.51.100.80");
    h.C->SetRegistryString(NetTrans("0001"), "Other", "x");   // opens, does not read
    h.C->SetRegistryString(NetTrans("0002"), "IpAddress", "203.0.113.82");
    h.C->SetRegistryString(NetTrans("0005"), "IpAddress", "203.0.113.85");
    h.Adapter("NE2000", 1, "InterruptNumber", 10, "198.51.100.50");
    EXPECT_EQ(AutoSetAdapterAddresses(&h.P->St, 12), 0);
    EXPECT_STREQ(h.Net(0).IpAddress, "198.51.100.80");
    EXPECT_STREQ(h.Net(1).IpAddress, "203.0.113.82");
    // The walk ends with net B's address: 0005 is not read.
    EXPECT_TRUE(h.Opened(NetTrans("0001")));
    EXPECT_FALSE(h.Opened(NetTrans("0003")));
    EXPECT_FALSE(h.Opened(NetTrans("0005")));
    EXPECT_FALSE(h.Opened(Parameters("NE2000", 1)));
    EXPECT_EQ(h.C->RegistryWrites, 0);
}

// Gaps do not end this walk: 0000 to 0018 are missing and 0019 is still found. It is also the last
// number tried, so net B remains empty.
TEST(AutoSetAdapterAddresses, NinetyFiveFamilyWithOneTransport) {
    Host h("NO");
    h.C->Family = kFamily95;
    h.C->SetRegistryString(NetTrans("0019"), "IpAddress", "198.51.100.99");
    EXPECT_EQ(AutoSetAdapterAddresses(&h.P->St, 12), 0);
    EXPECT_STREQ(h.Net(0).IpAddress, "198.51.100.99");
    EXPECT_STREQ(h.Net(1).IpAddress, "");
    EXPECT_FALSE(h.Opened(NetTrans("0020")));
}

TEST(RestartComputer, StartsTheCountdownOrSaysSo) {
    Host h;
    EXPECT_EQ(RestartComputer(&h.P->St), 1);
    ASSERT_EQ(h.C->Restarts.size(), 1u);
    EXPECT_EQ(h.C->Restarts[0],
              "Click on the main window and press the Escape key to cancel shutdown. (20 s)");
    EXPECT_TRUE(h.C->Notices.empty());

    // Makes the start of the countdown fail, so the result is 0 and a notice asks for the restart
    // instead. The list was empty before, so the one notice belongs to this call.
    h.C->FailCall(sim::Op::StartRestart, 1, 0);
    EXPECT_EQ(RestartComputer(&h.P->St), 0);
    ASSERT_EQ(h.C->Notices.size(), 1u);
    EXPECT_EQ(h.C->Notices[0], "Register have been modified, Please restart the computer");
}

}  // namespace
