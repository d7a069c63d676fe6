// Local and broadcast addresses of the nets, from the configuration.
#include "netservice/address.h"

#include <cstdio>
#include <cstring>

#include "shared/config_store.h"
#include "shared/os.h"
#include "shared/reason.h"
#include "shared/settings.h"
#include "shared/text.h"

namespace veltram {

namespace {

constexpr int32_t kAddressTextSize = SettingOf(kSetNet1).TextSize;
constexpr int32_t kMaskTextSize = SettingOf(kSetMask1).TextSize;
// "neta" and "netb" pick this host's first and second address.
constexpr int32_t kHostAddressesWanted = 2;

bool SameIgnoringCase(const char* a, const char* b) {
    for (;; a++, b++) {
        if (LowerAscii(*a) != LowerAscii(*b)) return false;
        if (*a == 0) return true;
    }
}

}  // namespace

void ReadNetAddressText(Station* st, uint16_t netNumber, char* text) {
    ConfigStore config(st->Os);
    if (netNumber == 1 || netNumber == 2)
        config.GetText(SettingOf(NetSetting(kSetNet1, netNumber)).Key, text, kAddressTextSize);
    text[kAddressTextSize - 1] = 0;

    int32_t wanted;
    if (SameIgnoringCase(text, "neta"))
        wanted = 0;
    else if (SameIgnoringCase(text, "netb"))
        wanted = 1;
    else
        return;

    // A failed lookup, or a host without that many addresses, leaves the
    // symbolic text; it then fails to parse and the net does not start.
    uint8_t addresses[kHostAddressesWanted][4] = {};
    int32_t found = OsHostAddresses(st->Os, addresses, kHostAddressesWanted);
    if (found <= wanted) return;
    const uint8_t* a = addresses[wanted];
    snprintf(text, kAddressTextSize, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
}

void ReadAllNetAddressTexts(Station* st) {
    ReadNetAddressText(st, 1, st->Shared->NetStatusTable[0].IpAddress);
    ReadNetAddressText(st, 2, st->Shared->NetStatusTable[1].IpAddress);
}

bool RereadNetAddressTexts(Station* st) {
    char texts[kNetCount][kAddressTextSize] = {};
    ReadNetAddressText(st, 1, texts[0]);
    ReadNetAddressText(st, 2, texts[1]);
    // A configuration that names no address for either net leaves what the
    // first start found (the registry's adapter addresses, where it had to
    // look there).
    if (texts[0][0] == 0 && texts[1][0] == 0) return false;
    for (int n = 0; n < kNetCount; n++)
        memcpy(st->Shared->NetStatusTable[n].IpAddress, texts[n], kAddressTextSize);
    return true;
}

void ReadNetMask(Station* st, uint16_t netNumber, uint8_t mask[4]) {
    char text[kMaskTextSize] = {};
    ConfigStore config(st->Os);
    if (netNumber == 1 || netNumber == 2)
        config.GetText(SettingOf(NetSetting(kSetMask1, netNumber)).Key, text, kMaskTextSize);
    text[kMaskTextSize - 1] = 0;

    // Numbers separated by single dots; what the text does not supply stays 0.
    uint8_t numbers[4] = {0, 0, 0, 0};
    const char* p = text;
    for (int i = 0; i < 4; i++) {
        if (i > 0) {
            if (*p != '.') break;
            p++;
        }
        if (!ScanDecimalByte(&p, &numbers[i])) break;
    }
    memcpy(mask, numbers, 4);
}

int32_t MakeNetAddress(Station* st, SockAddrIn* address, int32_t netIndex, uint16_t port) {
    address->Family = kAfInet;
    if (netIndex < 0 || netIndex >= kNetCount) return VELTRAM_E_NET;
    uint8_t bytes[4];
    // What is no address is refused, never read as another one.
    char text[kAddressTextSize + 1] = {};
    memcpy(text, st->Shared->NetStatusTable[netIndex].IpAddress, kAddressTextSize);
    if (!ParseAddress(bytes, text)) return VELTRAM_E_NETS_FAILED;
    memcpy(address->Addr, bytes, 4);
    const uint8_t networkOrder[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    memcpy(&address->Port, networkOrder, 2);
    memset(address->Zero, 0, sizeof address->Zero);
    return 0;
}

void MakeBroadcastAddress(SockAddrIn* broadcast, const SockAddrIn* local, const uint8_t mask[4]) {
    *broadcast = *local;
    for (int i = 0; i < 4; i++)
        broadcast->Addr[i] = static_cast<uint8_t>(local->Addr[i] | static_cast<uint8_t>(~mask[i]));
}

}  // namespace veltram
