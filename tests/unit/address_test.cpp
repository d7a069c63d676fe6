// Address texts, masks and broadcast addresses of net A,
// from the configuration through to the socket addresses a start binds.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "netservice/address.h"
#include "shared/reason.h"
#include "platform/sim/sim_platform.h"

using namespace veltram;

namespace {

using Quad = std::array<uint8_t, 4>;

// One row of the table: the two configuration keys and the host lookup go in; text, mask, address
// and broadcast come out. A row with Built 0 leaves Address and Broadcast empty because the test
// returns before comparing them, but its Mask must still be right, since the mask is checked for
// refused addresses too.
struct AddressCase {
    const char* Name;
    const char* AddressText;   // "IPAddress_Net1", null: key absent
    const char* MaskText;      // "IPAddress_Mask1", null: key absent
    std::vector<Quad> HostAddrs;   // what the host-name lookup returns (empty: it fails)
    const char* ExpectedText;  // net A's address text after the read
    int32_t Built;             // 1: MakeNetAddress built it (returned 0)
    Quad Address;              // bytes bound (when built)
    Quad Mask;
    Quad Broadcast;            // when built
};

// "neta" resolves to the first address and "netb" to the second, so the order here matters. The
// vectors are copied into kCases during its initialization and must stay defined above it.
const std::vector<Quad> kTwoAddrs = {{198, 51, 100, 7}, {203, 0, 113, 7}};
const std::vector<Quad> kOneAddr = {{198, 51, 100, 7}};

const AddressCase kCases[] = {
    {"plain", "192.168.1.5", "255.255.255.0", kTwoAddrs, "192.168.1.5", 1,
     {0xC0, 0xA8, 0x01, 0x05}, {255, 255, 255, 0}, {192, 168, 1, 255}},
    {"class B mask", "10.1.2.3", "255.255.0.0", kTwoAddrs, "10.1.2.3", 1, {10, 1, 2, 3},
     {255, 255, 0, 0}, {10, 1, 255, 255}},
    // What is not four numbers of 0 to 255 between single dots is refused,
    // never read as another address.
    {"dot run", "10..0.0.1", "255.0.0.0", kTwoAddrs, "10..0.0.1", 0, {}, {255, 0, 0, 0}, {}},
    {"leading zeros decimal", "192.168.001.010", "255.255.255.0", kTwoAddrs, "192.168.001.010", 1,
     {0xC0, 0xA8, 0x01, 0x0A}, {255, 255, 255, 0}, {192, 168, 1, 255}},
    {"over 255", "300.1.1.1", nullptr, kTwoAddrs, "300.1.1.1", 0, {}, {0, 0, 0, 0}, {}},
    {"999 is not read as 231", "999.1.1.1", nullptr, kTwoAddrs, "999.1.1.1", 0, {}, {0, 0, 0, 0}, {}},
    {"tokens without digits", "a.b.c.d", nullptr, kTwoAddrs, "a.b.c.d", 0, {}, {0, 0, 0, 0}, {}},
    {"sign and blank in a token", "7. 8.+9.-1", nullptr, kTwoAddrs, "7. 8.+9.-1", 0, {},
     {0, 0, 0, 0}, {}},
    {"a fifth token", "192.168.1.5.7", "255.255.255.0", kTwoAddrs, "192.168.1.5.7", 0, {},
     {255, 255, 255, 0}, {}},
    {"an empty token", "192.168..1.5", "255.255.255.0", kTwoAddrs, "192.168..1.5", 0, {},
     {255, 255, 255, 0}, {}},
    {"three tokens", "1.2.3", "255.255.255.0", kTwoAddrs, "1.2.3", 0, {}, {255, 255, 255, 0}, {}},
    {"key absent", nullptr, nullptr, kTwoAddrs, "", 0, {}, {0, 0, 0, 0}, {}},
    {"empty text", "", "255.255.255.0", kTwoAddrs, "", 0, {}, {255, 255, 255, 0}, {}},
    {"neta", "neta", "255.255.255.0", kTwoAddrs, "198.51.100.7", 1, {198, 51, 100, 7},
     {255, 255, 255, 0}, {198, 51, 100, 255}},
    {"NETA", "NETA", "255.255.255.0", kTwoAddrs, "198.51.100.7", 1, {198, 51, 100, 7},
     {255, 255, 255, 0}, {198, 51, 100, 255}},
    {"Neta", "Neta", "255.255.255.0", kTwoAddrs, "198.51.100.7", 1, {198, 51, 100, 7},
     {255, 255, 255, 0}, {198, 51, 100, 255}},
    {"netb", "netb", "255.255.255.0", kTwoAddrs, "203.0.113.7", 1, {203, 0, 113, 7},
     {255, 255, 255, 0}, {203, 0, 113, 255}},
    {"netb on a one-address host", "netb", "255.255.255.0", kOneAddr, "netb", 0, {},
     {255, 255, 255, 0}, {}},
    {"neta with the lookup failing", "neta", "255.255.255.0", {}, "neta", 0, {},
     {255, 255, 255, 0}, {}},
    {"neta plus more is no symbol", "neta1", "255.255.255.0", kTwoAddrs, "neta1", 0, {},
     {255, 255, 255, 0}, {}},
    {"mask of three numbers", "192.168.1.5", "255.255.255", kTwoAddrs, "192.168.1.5", 1,
     {192, 168, 1, 5}, {255, 255, 255, 0}, {192, 168, 1, 255}},
    {"mask stops at a non-number", "192.168.1.5", "255.255.x.0", kTwoAddrs, "192.168.1.5", 1,
     {192, 168, 1, 5}, {255, 255, 0, 0}, {192, 168, 255, 255}},
    {"mask blank before a dot stops", "192.168.1.5", "255 .255.255.0", kTwoAddrs, "192.168.1.5", 1,
     {192, 168, 1, 5}, {255, 0, 0, 0}, {192, 255, 255, 255}},
    {"mask blank after a dot is read", "192.168.1.5", "255. 255.255.0", kTwoAddrs, "192.168.1.5",
     1, {192, 168, 1, 5}, {255, 255, 255, 0}, {192, 168, 1, 255}},
    {"mask numbers keep low bits", "192.168.1.5", "256.255.255.-256", kTwoAddrs, "192.168.1.5", 1,
     {192, 168, 1, 5}, {0, 255, 255, 0}, {255, 168, 1, 255}},
    {"mask unreadable", "192.168.1.5", "none", kTwoAddrs, "192.168.1.5", 1, {192, 168, 1, 5},
     {0, 0, 0, 0}, {255, 255, 255, 255}},
};

class AddressTable : public ::testing::TestWithParam<AddressCase> {};

// The text must be read first, because MakeNetAddress is given no text and builds from what
// ReadNetAddressText left in the shared status table. The net is counted from 1 for the text and
// mask reads but from 0 for MakeNetAddress, so 1 and 0 both mean net A here.
TEST_P(AddressTable, TextMaskAndBroadcastOfNetA) {
    const AddressCase& k = GetParam();
    sim::World w;
    sim::Computer* c = w.AddComputer(false);
    // A null leaves the key unset, whereas "" stores an empty value; the rows "key absent" and
    // "empty text" expect the same refusal from both.
    if (k.AddressText) c->SetConfig("IPAddress_Net1", k.AddressText);
    if (k.MaskText) c->SetConfig("IPAddress_Mask1", k.MaskText);
    c->HostAddrs = k.HostAddrs;
    sim::Process* p = c->Load();
    ASSERT_NE(p, nullptr);
    char* text = c->Shared.NetStatusTable[0].IpAddress;

    ReadNetAddressText(&p->St, 1, text);
    EXPECT_STREQ(text, k.ExpectedText);

    SockAddrIn local;
    // The fill pattern shows which fields the call writes: a refused address must still set Family
    // and leave Port at 0xABAB, and a built one must clear the Zero bytes.
    std::memset(&local, 0xAB, sizeof local);
    ASSERT_EQ(MakeNetAddress(&p->St, &local, 0, 3300) == 0 ? 1 : 0, k.Built);
    EXPECT_EQ(local.Family, kAfInet);

    uint8_t mask[4];
    ReadNetMask(&p->St, 1, mask);
    EXPECT_EQ(Quad({mask[0], mask[1], mask[2], mask[3]}), k.Mask);

    if (k.Built == 0) {
        // The port is left as it was.
        EXPECT_EQ(local.Port, 0xABAB);
        return;
    }
    EXPECT_EQ(Quad({local.Addr[0], local.Addr[1], local.Addr[2], local.Addr[3]}), k.Address);
    EXPECT_EQ(sim::PortOf(local), 3300);
    const uint8_t zero[8] = {};
    EXPECT_EQ(std::memcmp(local.Zero, zero, 8), 0);

    // Not initialized, so MakeBroadcastAddress has to fill each field compared below, the Zero
    // bytes included.
    SockAddrIn broadcast;
    MakeBroadcastAddress(&broadcast, &local, mask);
    EXPECT_EQ(Quad({broadcast.Addr[0], broadcast.Addr[1], broadcast.Addr[2], broadcast.Addr[3]}),
              k.Broadcast);
    EXPECT_EQ(broadcast.Family, local.Family);
    EXPECT_EQ(broadcast.Port, local.Port);
    EXPECT_EQ(std::memcmp(broadcast.Zero, zero, 8), 0);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique, so
// "a fifth token" becomes a_fifth_token. Two row names that differ just in punctuation would
// collide.
std::string CaseName(const ::testing::TestParamInfo<AddressCase>& info) {
    std::string name;
    for (const char* s = info.param.Name; *s; s++)
        name += (std::isalnum(static_cast<unsigned char>(*s)) ? *s : '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Examples, AddressTable, ::testing::ValuesIn(kCases), CaseName);

TEST(ReadNetAddressText, BothNetsFromTheirOwnKeys) {
    sim::World w;
    sim::Computer* c = w.AddComputer(false);
    // The symbols are crossed: net A asks for "netb" and must get the host's second address, so
    // the symbol decides and not the net that holds it.
    c->SetConfig("IPAddress_Net1", "netb");
    c->SetConfig("IPAddress_Net2", "neta");
    c->HostAddrs = kTwoAddrs;
    sim::Process* p = c->Load();
    ASSERT_NE(p, nullptr);
    ReadAllNetAddressTexts(&p->St);
    EXPECT_STREQ(c->Shared.NetStatusTable[0].IpAddress, "203.0.113.7");
    EXPECT_STREQ(c->Shared.NetStatusTable[1].IpAddress, "198.51.100.7");

    // Net B's address is built from net B's text, net A's mask key is not net B's.
    c->SetConfig("IPAddress_Mask2", "255.255.0.0");
    SockAddrIn b{};
    ASSERT_EQ(MakeNetAddress(&p->St, &b, 1, 3301), 0);
    EXPECT_EQ(b.Addr[0], 198);
    EXPECT_EQ(sim::PortOf(b), 3301);
    uint8_t mask[4];
    ReadNetMask(&p->St, 2, mask);
    EXPECT_EQ(mask[1], 255);
    EXPECT_EQ(mask[2], 0);
    // The buffer still holds 255 from net B's mask, so the 0 shows that an unset key clears it.
    ReadNetMask(&p->St, 1, mask);
    EXPECT_EQ(mask[0], 0);
}

// Indexes 0 and 1 name the nets; 2 is the first past net B, and -1 checks the lower bound.
TEST(MakeNetAddress, NoNetBeyondB) {
    sim::World w;
    sim::Computer* c = w.AddComputer();
    sim::Process* p = c->Load();
    ASSERT_NE(p, nullptr);
    SockAddrIn a{};
    EXPECT_EQ(MakeNetAddress(&p->St, &a, 2, 3302), VELTRAM_E_NET);
    EXPECT_EQ(MakeNetAddress(&p->St, &a, -1, 3302), VELTRAM_E_NET);
}

}  // namespace
