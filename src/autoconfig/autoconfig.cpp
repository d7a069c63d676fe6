// The computer's name and adapter addresses from its node number, and the
// restart that makes them take effect. Everything goes through the
// platform's registry; a key or value that cannot be had counts as absent.
#include "autoconfig/autoconfig.h"

#include <cstdio>
#include <cstring>

#include "shared/notice.h"
#include "shared/os.h"
#include "shared/text.h"

namespace veltram {

namespace {

constexpr const char* kActiveNameKey = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";
constexpr const char* kNextNameKey = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
constexpr const char* kDriverKeyFormat = "SYSTEM\\CurrentControlSet\\Services\\%s%d\\Parameters";
constexpr const char* kTcpipKeyFormat = "SYSTEM\\CurrentControlSet\\Services\\%s%d\\Parameters\\Tcpip";
constexpr const char* kNetTransKeyFormat = "SYSTEM\\CurrentControlSet\\Services\\Class\\NetTrans\\%04d";

constexpr uint32_t kNameBufferSize = 40;
constexpr uint32_t kAddressBufferSize = 32;
constexpr uint32_t kDwordSize = 4;
constexpr int32_t kDriverInstances = 9;
constexpr int32_t kNetTransKeys = 20;
constexpr int32_t kSlotIdentity = 65535;   // IoAddr that selects SlotNumber
constexpr uint32_t kRestartSeconds = 20;

constexpr int32_t kAutoSetIpSize = sizeof(ProcessState::AutoSetIp);
constexpr int32_t kAddressTextSize = sizeof(NetStatus::IpAddress);
constexpr int32_t kDriverNameSize = sizeof(NetStatus::DriverName);
constexpr int32_t kNetIpSize = sizeof(NetStatus::NetIp);

// Bytes of `field` up to its zero, never more than `size`.
int32_t BoundedLength(const char* field, int32_t size) {
    int32_t n = 0;
    while (n < size && field[n] != 0) n++;
    return n;
}

// Copies a text into a fixed field: at most size - 1 characters, always
// terminated.
void CopyText(char* field, int32_t size, const char* text) {
    int32_t n = BoundedLength(text, size - 1);
    memcpy(field, text, static_cast<size_t>(n));
    field[n] = 0;
}

// Upper-cases the process's AutoSetIp in place and tells whether it reads
// exactly YES.
bool AutoSetIpIsYes(ProcessState* p) {
    char* text = p->AutoSetIp;
    UpperCaseInPlace(text, kAutoSetIpSize);
    return BoundedLength(text, kAutoSetIpSize) == 3 && memcmp(text, "YES", 3) == 0;
}

// A registry value read as text: stops at its first zero or at the bytes
// the read stored, whichever comes first, so data without a terminator is
// never read past its size.
struct RegText {
    uint8_t Bytes[kNameBufferSize + 1];
    int32_t Ok;
    uint32_t Type;
    const char* Text() const { return reinterpret_cast<const char*>(Bytes); }
};

void ReadRegText(Station* st, RegKey key, const char* name, uint32_t capacity, RegText* out) {
    memset(out->Bytes, 0, sizeof out->Bytes);
    out->Type = 0;
    uint32_t size = capacity;
    out->Ok = OsRegQuery(st->Os, key, name, out->Bytes, &size, &out->Type) == 0;
    if (!out->Ok) return;
    if (size > capacity) size = capacity;
    out->Bytes[size] = 0;
}

// Writes a text value with the type the value already had. A multi-string
// gets its closing empty string as well.
bool WriteRegText(Station* st, RegKey key, const char* name, uint32_t type, const char* text) {
    uint8_t data[kAddressBufferSize + 2] = {};
    int32_t n = BoundedLength(text, kAddressBufferSize);
    memcpy(data, text, static_cast<size_t>(n));
    uint32_t size = static_cast<uint32_t>(n) + 1;
    if (type == kRegMultiSz) size++;
    return OsRegSet(st->Os, key, name, type, data, size) == 0;
}

// The adapter of one net on the NT family: the first driver instance whose
// interrupt (or slot) number is the net's Irq. True when it wrote the address.
bool SetNtAdapterAddress(Station* st, NetStatus* net, uint16_t node, bool autoSetIp) {
    Platform* os = st->Os;
    char driver[kDriverNameSize];
    CopyText(driver, kDriverNameSize, net->DriverName);
    char netIp[kNetIpSize];
    CopyText(netIp, kNetIpSize, net->NetIp);
    char wanted[kAddressBufferSize];
    snprintf(wanted, sizeof wanted, "%s.%d", netIp, node);
    const char* identity = net->IoAddr == kSlotIdentity ? "SlotNumber" : "InterruptNumber";

    for (int32_t instance = 1; instance <= kDriverInstances; instance++) {
        char path[160];
        snprintf(path, sizeof path, kDriverKeyFormat, driver, instance);
        RegKey parameters = OsRegOpen(os, path, kKeyRead);
        if (parameters == 0) continue;
        uint8_t number[kDwordSize] = {};
        uint32_t size = kDwordSize;
        uint32_t type = 0;
        int32_t read = OsRegQuery(os, parameters, identity, number, &size, &type);
        OsRegClose(os, parameters);
        if (read != 0) continue;
        int32_t value = static_cast<int32_t>(static_cast<uint32_t>(number[0]) |
                                             static_cast<uint32_t>(number[1]) << 8 |
                                             static_cast<uint32_t>(number[2]) << 16 |
                                             static_cast<uint32_t>(number[3]) << 24);
        if (value != net->Irq) continue;

        snprintf(path, sizeof path, kTcpipKeyFormat, driver, instance);
        RegKey tcpip = OsRegOpen(os, path, kKeyAllAccess);
        if (tcpip == 0) continue;
        RegText current;
        ReadRegText(st, tcpip, "IPAddress", kAddressBufferSize, &current);
        if (!current.Ok) {
            OsRegClose(os, tcpip);
            continue;
        }

        // Found: no further instance is tried for this net.
        bool written = false;
        if (strcmp(current.Text(), wanted) == 0)
            CopyText(net->IpAddress, kAddressTextSize, current.Text());
        else if (autoSetIp)
            // The net stays without an address until the restart.
            written = WriteRegText(st, tcpip, "IPAddress", current.Type, wanted);
        else
            CopyText(net->IpAddress, kAddressTextSize, current.Text());
        OsRegClose(os, tcpip);
        return written;
    }
    return false;
}

// The 95 family: the first two transport addresses go to nets A and B.
void TakeNetTransAddresses(Station* st) {
    Platform* os = st->Os;
    int32_t net = 0;
    for (int32_t k = 0; k < kNetTransKeys && net < kNetCount; k++) {
        char path[96];
        snprintf(path, sizeof path, kNetTransKeyFormat, k);
        RegKey key = OsRegOpen(os, path, kKeyAllAccess);
        if (key == 0) continue;
        RegText address;
        ReadRegText(st, key, "IpAddress", kAddressBufferSize, &address);
        OsRegClose(os, key);
        if (!address.Ok) continue;
        CopyText(st->Shared->NetStatusTable[net].IpAddress, kAddressTextSize, address.Text());
        net++;
    }
}

}  // namespace

bool AutoSetComputerName(Station* st, uint16_t node) {
    Platform* os = st->Os;
    bool inRange = node <= 40 || (node >= 61 && node <= 100 && st->Shared->IsVmbNode == 0);
    if (!inRange) return false;
    if (!AutoSetIpIsYes(st->Process)) return false;

    char name[kNameBufferSize];
    snprintf(name, sizeof name, "VMB%d", node);
    bool result = false;
    const char* keys[2] = {kActiveNameKey, kNextNameKey};
    for (const char* path : keys) {
        RegKey key = OsRegOpen(os, path, kKeyAllAccess);
        if (key == 0) continue;
        RegText stored;
        ReadRegText(st, key, "ComputerName", kNameBufferSize, &stored);
        if (stored.Ok && strcmp(stored.Text(), name) != 0) {
            uint32_t size = static_cast<uint32_t>(strlen(name)) + 1;
            if (OsRegSet(os, key, "ComputerName", stored.Type, reinterpret_cast<uint8_t*>(name),
                         size) == 0)
                result = true;
        }
        OsRegClose(os, key);
    }
    return result;
}

bool AutoSetAdapterAddresses(Station* st, uint16_t node) {
    SharedNodeState* s = st->Shared;
    // The registry is consulted only when the configuration names no address.
    if (s->NetStatusTable[0].IpAddress[0] != 0 || s->NetStatusTable[1].IpAddress[0] != 0)
        return false;

    if (OsWindowsFamily(st->Os) != kFamilyNt) {
        TakeNetTransAddresses(st);
        return false;
    }
    bool autoSetIp = AutoSetIpIsYes(st->Process);
    bool result = false;
    for (int net = 0; net < kNetCount; net++)
        if (SetNtAdapterAddress(st, &s->NetStatusTable[net], node, autoSetIp)) result = true;
    return result;
}

bool RestartComputer(Station* st) {
    if (OsStartRestart(st->Os, "Click on the main window and press the Escape key to cancel shutdown.",
                       kRestartSeconds) == 1)
        return true;
    Notice(st, "Register have been modified, Please restart the computer");
    return false;
}

}  // namespace veltram
