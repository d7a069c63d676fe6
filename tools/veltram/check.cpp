// check: the configuration as the library reads it, and what is wrong.
//
// The keys are read through the core's rules (veltram_rules): the settings
// table, the configuration store and the address functions, linked into the
// tool, so a value parses here exactly as it parses at start-up, and the
// library loaded is asked whether it judges by the same rules.
#include "shared/key_file.h"
#include "check.h"

#include <cstdarg>
#include <cstring>
#include <vector>

#include "commands.h"
#include "station_info.h"
#include "host.h"
#include "show.h"
#include "netservice/address.h"
#include "protocol/guard.h"
#include "queues/region.h"
#include "shared/answer_window.h"
#include "shared/config_store.h"
#include "shared/node_state.h"
#include "shared/rules.h"
#include "shared/settings.h"
#include "shared/text.h"

namespace {

using veltram::ConfigStore;

// A review adds at most 27 rows: 13 first-load keys, the node type, 3 queue sizes, 3 numbers, 3
// authentication keys, 2 addresses and 2 masks. AddRow drops a row past the limit without a word,
// and ReadQueueSize and ReviewAuth then patch the last row as if it were theirs, so raise this
// when keys are added.
const int kMaxRows = 32;
// Problems past this number are dropped, so the printed count can stop at 40. The exit status asks
// merely whether there is one at all, which the cap does not change.
const int kMaxProblems = 40;
const int kMaxAddresses = 32;

struct Row {
    char key[32];
    char value[300];
    bool fromFile;
    // Points at one of the three constants that ReadAt returns. The JSON output compares this
    // pointer, not the text behind it, so a row must not be given a string of its own.
    const char* read;   // when the library reads it: ReadAt()
};

// The key is a configuration key or, for findings that belong to no key, a word such as "file",
// "objects", "node" or "library". Text that does not fit is cut, not refused.
struct Problem {
    char key[32];
    char text[600];
};

}  // namespace

// ReviewSettings clears this with memset, so it must stay plain data: no members with
// constructors, and zero or "" must be a sensible start for each field.
struct SettingsReview {
    char path[4096];
    int place;           // kConfigNamed, ... (host.h)
    int32_t fileState;   // bytes read, -1 no file, -2 unusable
    Row rows[kMaxRows];
    int rowCount;
    Problem problems[kMaxProblems];
    int problemCount;
    uint8_t interfaces[kMaxAddresses][4];
    int interfaceCount;   // -1 when they could not be listed
    uint8_t lookup[kMaxAddresses][4];
    int lookupCount;      // -1 when the host name lookup failed
    // Each net as this file gives it, to hold against a running station.
    bool usable[2];
    // Both are filled in for an unusable net too: the address may then be zeros or one that this
    // host does not have, and the broadcast address is computed from it. Look at usable[n] before
    // relying on either.
    uint8_t address[2][4];
    uint8_t broadcast[2][4];
    // The rules this tool judges by, and those of the library it loads
    // (found in its file): "1.0.0:1a2b3c4d", the library's "" when it was
    // not looked at or carries none.
    char toolRules[sizeof(veltram::RulesMark)];
    char libraryRules[sizeof(veltram::RulesMark)];
    char libraryPath[1024];   // "" when no library was looked at
};

namespace {

// The one review of the process. ReviewSettings hands out a reference to it and clears it on the
// next call, so a result does not outlive a second review. OpConfigRead takes the file state from
// here as well.
SettingsReview g_review;
// The file as read once: every key is judged from the same text.
char g_text[veltram::kConfigFileMax];

// Serves the configuration store from g_text instead of the disk, so a file that is edited during
// the check cannot give two keys two different versions. The negative states (-1 no file, -2
// unusable) pass through unchanged.
int32_t OpConfigRead(veltram::Platform*, char* buffer, uint32_t capacity) {
    int32_t state = g_review.fileState;
    if (state < 0) return state;
    // A text larger than the caller's buffer is refused whole. Copying a part would drop keys at
    // the end and make them look unset.
    if (static_cast<uint32_t>(state) > capacity) return veltram::kConfigUnusable;
    std::memcpy(buffer, g_text, static_cast<size_t>(state));
    return state;
}

// Does a lookup of its own at each call, apart from the list that ReviewSettings keeps in
// r->lookup for its messages.
int32_t OpHostAddresses(veltram::Platform*, uint8_t (*addresses)[4], int32_t capacity) {
    return LookupHostAddresses(addresses, capacity);
}

// Every other operation fails as its row of the seam says a system's
// fails, or does nothing: the review reads; it opens, changes and waits
// for nothing.
template <typename Op, long Failure>
struct Refuse;
// Takes the result type and the parameters from the operation's signature, so Op has exactly the
// type of the table's slot, and converts the row's failure number to that result type.
template <typename R, typename... Args, long Failure>
struct Refuse<R(veltram::Platform*, Args...), Failure> {
    static R Op(veltram::Platform*, Args...) { return static_cast<R>(Failure); }
};
// The more specialised match for operations without a result: the failure number has no use there
// and the call simply returns.
template <typename... Args, long Failure>
struct Refuse<void(veltram::Platform*, Args...), Failure> {
    static void Op(veltram::Platform*, Args...) {}
};

}  // namespace

// Inside the core's namespace, so that each row's failure names the core's
// constants (the tool has a kNoSocket of its own).
namespace veltram {
namespace {
// The macro runs over every row of the seam's table and fills the slot of that name with a
// refusal. The two operations the review does need are put in afterwards; set earlier, they would
// be overwritten. A row added to the seam is thus refused here without an edit.
constexpr PlatformOps ReviewOps() {
#define VELTRAM_REFUSE(R, N, P, need, fails) .N = Refuse<seam::N, fails>::Op,
    PlatformOps ops = {VELTRAM_PLATFORM_OPS(VELTRAM_REFUSE)};
#undef VELTRAM_REFUSE
    ops.ConfigRead = OpConfigRead;
    ops.HostAddresses = OpHostAddresses;
    return ops;
}
}  // namespace
}  // namespace veltram

namespace {

// Built at compile time, so the assertion below can inspect the table and a slot left empty stops
// the build instead of a run.
constexpr veltram::PlatformOps kReviewOps = veltram::ReviewOps();
static_assert(veltram::SeamTableComplete(kReviewOps),
              "the review answers every operation of the seam");

// When a change of a key takes effect: at the first load (only once every
// process has unloaded the library; the queue region, too, is made by the
// first), at every load, or at every start of the service.
const char* const kFirstLoad = "first load";
const char* const kEveryStart = "service start";
const char* const kEveryLoad = "every load";
// A key that is not in the settings table, and a reading time without a case of its own, both
// count as first load, the moment that asks the most of the user before a change takes effect.
const char* ReadAt(const char* key) {
    const veltram::Setting* s = veltram::FindSetting(key);
    if (!s) return kFirstLoad;
    switch (s->Read) {
    case veltram::kReadAtEveryLoad: return kEveryLoad;
    case veltram::kReadAtServiceStart: return kEveryStart;
    default: return kFirstLoad;
    }
}

// Appends in the order of reading, which the JSON output keeps. Key and value are copied and cut
// to the row's arrays, so callers may pass buffers from their stack.
void AddRow(SettingsReview* r, const char* key, const char* value, bool fromFile) {
    if (r->rowCount == kMaxRows) return;
    Row& row = r->rows[r->rowCount++];
    row.read = ReadAt(key);
    std::snprintf(row.key, sizeof row.key, "%s", key);
    std::snprintf(row.value, sizeof row.value, "%s", value);
    row.fromFile = fromFile;
}

#if defined(__GNUC__)
// Lets the compiler check the arguments from the fourth on against the format in the third, hence
// the casts to long beside each %ld in the calls.
__attribute__((format(printf, 3, 4)))
#endif
void AddProblem(SettingsReview* r, const char* key, const char* format, ...) {
    // Checked before the count moves, so problemCount never passes the array and can be used as
    // the bound of the printing loops.
    if (r->problemCount == kMaxProblems) return;
    Problem& p = r->problems[r->problemCount++];
    std::snprintf(p.key, sizeof p.key, "%s", key);
    va_list args;
    va_start(args, format);
    std::vsnprintf(p.text, sizeof p.text, format, args);
    va_end(args);
}

void AddressText(char* out, size_t size, const uint8_t a[4]) {
    std::snprintf(out, size, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
}

// "a, b, c" of a list of addresses.
void AddressList(char* out, size_t size, const uint8_t (*a)[4], int count) {
    size_t used = 0;
    out[0] = '\0';
    // snprintf returns the length it wanted, not the length it wrote, so used can pass size when
    // the text is cut. The test of used stops the loop before size - used would wrap round. It can
    // happen: 32 addresses of 15 characters with separators take 542 characters, and the callers
    // give 400.
    for (int i = 0; i < count && used < size; ++i) {
        char one[20];
        AddressText(one, sizeof one, a[i]);
        int n = std::snprintf(out + used, size - used, "%s%s", i ? ", " : "", one);
        if (n < 0) break;
        used += static_cast<size_t>(n);
    }
    // Covers an empty list and the -1 of a failed listing alike. Callers that must tell the two
    // apart look at the count themselves.
    if (count <= 0) std::snprintf(out, size, "none found");
}

// A text key: its value as the library keeps it (the row's size with the
// zero), and a problem when the file's value is longer. `fallback` is what
// the row shows when the key is unset (the default, unless told).
bool ReadText(SettingsReview* r, ConfigStore& store, veltram::SettingId id, char* value,
              const char* fallback = nullptr) {
    // `value` must have room for the TextSize of this key's row, as nothing here checks it. The
    // result tells whether the file has the key, not whether it has text: a key with an empty
    // value gives true and "".
    const veltram::Setting& s = veltram::SettingOf(id);
    const char* key = s.Key;
    int size = s.TextSize;
    if (!fallback) fallback = s.DefaultText ? s.DefaultText : "";
    char raw[256];
    bool found = store.GetText(key, raw, sizeof raw) != 0;
    const char* from = found ? raw : fallback;
    size_t n = std::strlen(from);
    // The file's text and the fallback are cut alike, to leave room for the zero: a TextSize of 20
    // keeps 19 characters. For the file's text the cut is reported below; for a fallback it is
    // silent.
    if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
    std::memcpy(value, from, n);
    value[n] = '\0';
    AddRow(r, key, value, found);
    if (found && std::strlen(raw) > static_cast<size_t>(size - 1))
        AddProblem(r, key, "\"%s\" is longer than the %d characters kept: the library reads \"%s\"",
                   raw, size - 1, value);
    return found;
}

// An integer key as the library takes it (on a VMB node or another). The
// row shows the file's number, or the default; a problem when the file
// holds something that does not parse (the library then takes the default).
veltram::IntSetting ReadInt(SettingsReview* r, ConfigStore& store, veltram::SettingId id,
                            bool vmb = false) {
    const char* key = veltram::SettingOf(id).Key;
    // The node kind matters because the lowest value allowed can differ on a VMB node (LowestOf).
    // A key without such a difference may leave vmb at false.
    veltram::IntSetting v = veltram::TakeIntSetting(store, id, vmb);
    if (v.Outcome == veltram::kSettingUnparsed) {
        // The store is asked again for the raw text because the setting carries numbers alone, and
        // the message has to show what the file says.
        char raw[256] = "";
        store.GetText(key, raw, sizeof raw);
        AddProblem(r, key, "\"%s\" is not a decimal number: the library takes the default %ld", raw,
                   static_cast<long>(v.Value));
    }
    char text[24];
    std::snprintf(text, sizeof text, "%ld", static_cast<long>(v.Given));
    // A key that does not parse is shown as coming from the default, although the file has it: the
    // row tells what is in force, and the problem added above tells why.
    bool given = v.Outcome != veltram::kSettingUnset && v.Outcome != veltram::kSettingUnparsed;
    AddRow(r, key, text, given);
    return v;
}

// True for a number taken as it stands, raised, lowered or refused: in each case the file gave a
// number that parsed. A refused number therefore still counts as the file's.
bool FromFile(const veltram::IntSetting& v) {
    return v.Outcome != veltram::kSettingUnset && v.Outcome != veltram::kSettingUnparsed;
}

// A queue size as the library takes it: its low 16 bits, kept within limits.
void ReadQueueSize(SettingsReview* r, ConfigStore& store, veltram::SettingId id, bool vmb,
                   const char* queue) {
    const veltram::Setting& s = veltram::SettingOf(id);
    veltram::IntSetting v = ReadInt(r, store, id, vmb);
    if (!FromFile(v)) return;
    // Relies on ReadInt having just added this key's row as the last one. ReadInt puts in the
    // number of the file; for a queue the size in force is shown instead.
    Row& row = r->rows[r->rowCount - 1];
    std::snprintf(row.value, sizeof row.value, "%ld", static_cast<long>(v.Value));
    if (v.Outcome == veltram::kSettingTaken) return;
    // The cast keeps the number modulo 65536: 70000 becomes 4464 and -1 becomes 65535. The note is
    // added to the message where that changes the number, since a limit applied to 4464 would make
    // no sense beside 70000.
    uint16_t low = static_cast<uint16_t>(v.Given);
    char how[80] = "";
    if (low != v.Given) std::snprintf(how, sizeof how, " (counted by its low 16 bits, %u)", low);
    AddProblem(r, s.Key, "%ld%s is %s to %ld: the %s queue holds %ld to %ld entries",
               static_cast<long>(v.Given), how,
               v.Outcome == veltram::kSettingRaised ? "raised" : "lowered",
               static_cast<long>(v.Value), queue, static_cast<long>(veltram::LowestOf(s, vmb)),
               static_cast<long>(s.High));
}

// With an interface count of -1 both loops are skipped and the answer is false, which then means
// unknown. ReviewNet therefore checks the count before it believes a false.
bool IsInterfaceAddress(const SettingsReview& r, const uint8_t a[4]) {
    if (a[0] == 127 && r.interfaceCount >= 0) {
        for (int i = 0; i < r.interfaceCount; ++i)
            if (r.interfaces[i][0] == 127) return true;
    }
    for (int i = 0; i < r.interfaceCount; ++i)
        if (std::memcmp(r.interfaces[i], a, 4) == 0) return true;
    return false;
}

// A mask is leading one bits, then zero bits.
bool ContiguousMask(const uint8_t m[4]) {
    uint32_t v = (static_cast<uint32_t>(m[0]) << 24) | (m[1] << 16) | (m[2] << 8) | m[3];
    return (~v & (~v + 1)) == 0;
}

// Adds one row and stops at the first finding that keeps the net from working, so one cause does
// not give a string of messages. `out` and `usable` are set on every path; `out` can hold a parsed
// address although the net is unusable.
void ReviewNet(SettingsReview* r, veltram::Station* st, ConfigStore& store, int n, uint8_t out[4],
               bool* usable) {
    std::memset(out, 0, 4);
    char net = static_cast<char>('A' + n - 1);
    char key[32], raw[256];
    std::snprintf(key, sizeof key, "IPAddress_Net%d", n);
    bool found = store.GetText(key, raw, sizeof raw) != 0;
    char text[20] = "";
    veltram::ReadNetAddressText(st, static_cast<uint16_t>(n), text);
    char shown[300];
    if (found && std::strcmp(raw, text) != 0)
        std::snprintf(shown, sizeof shown, "%s (%s)", text, raw);
    else
        std::snprintf(shown, sizeof shown, "%s", found ? text : "");
    AddRow(r, key, shown, found);

    char have[400];
    AddressList(have, sizeof have, r->interfaces, r->interfaceCount);
    *usable = false;
    // Setting bit 32 turns an ASCII capital into its small letter, so "NetA" and "NETA" match as
    // well. The length is tested first, so the four characters looked at all belong to the text.
    bool symbolic = found && std::strlen(raw) == 4 && (raw[0] | 32) == 'n' &&
                    (raw[1] | 32) == 'e' && (raw[2] | 32) == 't' &&
                    ((raw[3] | 32) == 'a' || (raw[3] | 32) == 'b');
    // A key that is present but empty is treated like a missing one. This comes before the address
    // tests, so that the user is told to set an address and not that "" is a malformed one.
    if (!found || raw[0] == '\0') {
        AddProblem(r, key,
                   "no address for net %c: net %c does not start. Set it to this host's address "
                   "on net %c (this host has %s), or to neta / netb",
                   net, net, net, have);
        return;
    }
    // A symbolic name that did not turn into an address means that the lookup gave nothing for it.
    // It is told apart from a mistyped address because the remedy differs: the file's text is
    // valid, and the host's name is what falls short.
    if (symbolic && !veltram::ParseDottedQuad(out, text)) {
        char looked[400];
        AddressList(looked, sizeof looked, r->lookup, r->lookupCount);
        AddProblem(r, key,
                   "%s stands for the %s address that this host's name gives, and the lookup of "
                   "the name gives %s: net %c does not start. Give the address itself (this host "
                   "has %s)",
                   raw, (raw[3] | 32) == 'a' ? "first" : "second",
                   r->lookupCount < 0 ? "nothing" : looked, net, have);
        return;
    }
    // There is no return here: the cut text is still judged below, as that is what the library
    // works with. The longest dotted address has 15 characters, so a value this long holds
    // something else besides.
    if (std::strlen(raw) > 19) {
        AddProblem(r, key, "\"%s\" is longer than the 19 characters kept", raw);
    }
    // The library binds only four numbers of 0 to 255 between single dots;
    // anything else it refuses with a notice.
    if (!veltram::ParseAddress(out, text)) {
        AddProblem(r, key,
                   "\"%s\" is not an IPv4 address: net %c does not start. Give this host's "
                   "address on net %c (this host has %s)",
                   text, net, net, have);
        return;
    }
    char parsed[20];
    AddressText(parsed, sizeof parsed, out);
    if ((out[0] | out[1] | out[2] | out[3]) == 0) {
        AddProblem(r, key,
                   "%s is no single address: the socket takes packets from every interface, so "
                   "the two nets are no longer kept apart. Give this host's address on net %c "
                   "(this host has %s)",
                   parsed, net, have);
        return;
    }
    // When the interfaces could not be listed (-1) the address gets the benefit of the doubt: the
    // net stays usable and nothing is reported. A list that is merely empty does lead to the
    // problem.
    if (r->interfaceCount >= 0 && !IsInterfaceAddress(*r, out)) {
        AddProblem(r, key,
                   "%s is not an address of this host (it has %s): the socket of net %c cannot "
                   "bind and net %c does not start",
                   parsed, have, net, net);
        return;
    }
    *usable = true;
    InterfaceInfo f;
    // The link findings below leave the net usable, since the address itself is right. Loopback
    // has no cable to look at, and without interface details there is nothing to say.
    if (out[0] == 127 || !FindInterface(out, &f)) return;
    // Both fields are compared with exactly 0, so a state that is given by some other number
    // brings no message.
    if (f.up == 0)
        AddProblem(r, key, "%s, the interface of %s, is down: net %c carries nothing until it is up",
                   f.name, parsed, net);
    else if (f.carrier == 0)
        AddProblem(r, key,
                   "%s, the interface of %s, has no carrier (no cable, or nothing at its other "
                   "end): net %c carries nothing",
                   f.name, parsed, net);
}

// Needs the address and the verdict from ReviewNet for the same net, so it runs after it. With an
// unusable net the mask is still judged for its form, but no broadcast address is shown.
void ReviewMask(SettingsReview* r, veltram::Station* st, ConfigStore& store, int n,
                const uint8_t address[4], bool usable) {
    char key[32], raw[256];
    std::snprintf(key, sizeof key, "IPAddress_Mask%d", n);
    char net = static_cast<char>('A' + n - 1);
    bool found = store.GetText(key, raw, sizeof raw) != 0;
    uint8_t mask[4];
    veltram::ReadNetMask(st, static_cast<uint16_t>(n), mask);
    char text[20], broadcast[20];
    AddressText(text, sizeof text, mask);
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(address[i] | ~mask[i]);
    AddressText(broadcast, sizeof broadcast, b);
    char shown[300];
    if (usable)
        std::snprintf(shown, sizeof shown, "%s (broadcast %s)", text, broadcast);
    else
        std::snprintf(shown, sizeof shown, "%s", text);
    AddRow(r, key, shown, found);
    // The row is added before this return, so a net without a mask still shows up in the table
    // with the mask that the library assumes.
    if (!found || raw[0] == '\0') {
        AddProblem(r, key,
                   "no mask for net %c: its packets go to 255.255.255.255, which leaves this host "
                   "only through its default route. Give the net's mask, e.g. 255.255.255.0",
                   net);
        return;
    }
    // What the reading leaves: it stops at the first character that does
    // not fit, so "255.255.255.0.1" is read as 255.255.255.0.
    const char* rest = raw;
    // Walks the raw text with the same byte scanner to find where a reading ends, as ReadNetMask
    // gives back the mask but not the place where it stopped. A number after the first needs a dot
    // before it.
    for (int i = 0; i < 4; ++i) {
        const char* before = rest;
        if (i > 0 && *rest != '.') break;
        if (i > 0) ++rest;
        uint8_t ignored;
        if (!veltram::ScanDecimalByte(&rest, &ignored)) {
            // Goes back to before the dot, so that a dot without a number after it is part of the
            // rest that the message quotes: "255.255.255.x" leaves ".x".
            rest = before;
            break;
        }
    }
    while (*rest == ' ' || *rest == '\t') ++rest;
    // Blanks at the end were skipped above and are not worth a message. After this report the
    // review goes on, since the part that was read is the mask in force and may be wrong as well.
    if (*rest)
        AddProblem(r, key, "\"%s\" has more than a mask: the library reads %s and ignores \"%s\"",
                   raw, text, rest);
    // Numbers the text does not give are 0, so "255.255.255" is a /24.
    bool zero = (mask[0] | mask[1] | mask[2] | mask[3]) == 0;
    // An all-zero mask passes the bit test but is no use as a mask, so it is sent to the message
    // at the end together with masks that have gaps.
    if (ContiguousMask(mask) && !zero) {
        InterfaceInfo f;
        int bits = 0;
        while (bits < 32 && (mask[bits / 8] & (0x80 >> (bits % 8)))) ++bits;
        // A loopback address with a /32 mask is one computer alone: packets go
        // to its own address, which every platform delivers (Wine does not
        // deliver a broadcast on loopback to a socket bound to 127.0.0.1).
        bool alone = bits == 32 && address[0] == 127;
        // A negative prefix is taken as not known, and then nothing is compared. The findings need
        // a usable net, because the interface is looked up by the net's address.
        if (usable && !alone && FindInterface(address, &f) && f.prefix >= 0 && f.prefix != bits) {
            char a[20], own[20];
            AddressText(a, sizeof a, address);
            uint8_t o[4];
            for (int i = 0; i < 4; ++i) {
                int have = f.prefix - 8 * i;
                uint8_t m = have >= 8 ? 0xFF : have <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - have));
                o[i] = static_cast<uint8_t>(address[i] | ~m);
            }
            AddressText(own, sizeof own, o);
            AddProblem(r, key,
                       "%s is a /%d, but %s has %s/%d: net %c's packets go to %s, not to the "
                       "interface's broadcast address %s, so stations of the net may not get "
                       "them. Give the interface's mask",
                       text, bits, f.name, a, f.prefix, net, broadcast, own);
        }
        return;
    }
    // Stays empty for an unusable net, where a broadcast address computed from it would mean
    // nothing to the reader.
    char tail[80] = "";
    if (usable) std::snprintf(tail, sizeof tail, ", and net %c's broadcast address is %s", net, broadcast);
    AddProblem(r, key,
               "\"%s\" is not a mask with its one bits first: the library reads %s%s",
               raw, text, tail);
}

// Node_Auth and its key files, as the service reads them at its start: a
// mode that is none of the four, a file that is missing, unreadable, not
// a key file or open to others (or, with a control key, to the group), and
// the key ids each holds.
void ReviewAuth(SettingsReview* r, ConfigStore& store) {
    char mode[veltram::SettingOf(veltram::kSetAuth).TextSize];
    ReadText(r, store, veltram::kSetAuth, mode);
    uint32_t m = 0;
    // The text goes through the core's own parser, so the spellings accepted here are those the
    // service accepts. The review goes on after a bad mode, so that problems with the key files
    // are found in the same run.
    if (!veltram::ParseAuthMode(mode, &m))
        AddProblem(r, "Node_Auth",
                   "\"%s\" is not off, accept, send or require: the service does not start", mode);
    const veltram::SettingId ids2[] = {veltram::kSetAuthKey, veltram::kSetAuthControlKey};
    for (int k = 0; k < 2; ++k) {
        const char* key = veltram::SettingOf(ids2[k]).Key;
        // Sized by the row of the data key but used for the control key as well, so the control
        // key's TextSize must not be larger than this one.
        char path[veltram::SettingOf(veltram::kSetAuthKey).TextSize];
        // The empty fallback makes an unset key show as nothing. A key set to an empty path is
        // handled like an unset one, and no file is opened for either.
        if (!ReadText(r, store, ids2[k], path, "") || !path[0]) {
            // The data key alone is missed, and only when the mode is other than off; an absent
            // control key is no problem in any mode.
            if (k == 0 && m != veltram::kAuthOff)
                AddProblem(r, key, "Node_Auth=%s names no data key: %s", mode,
                           m == veltram::kAuthRequire ? "the service does not start"
                                                      : "authenticated datagrams are dropped");
            continue;
        }
        char ids[128], problem[300];
        // On success the row that ReadText has just added for the path gets its value replaced by
        // the key ids, so no other row may be added in between. On failure the path stays in the
        // row and the problem says what is wrong with the file.
        if (!ReviewKeyFile(path, ids, sizeof ids, problem, sizeof problem))
            AddProblem(r, key, "%s%s", problem,
                       m == veltram::kAuthRequire ? ": the service does not start" : "");
        else if (r->rowCount > 0)
            // The row of the path names the key ids it gives.
            std::snprintf(r->rows[r->rowCount - 1].value, sizeof r->rows[0].value, "%s", ids);
    }
}

// Peers whose Node_Auth differs from the running station's in a way that
// loses packets: sealed datagrams reach no station with Node_Auth=off, and
// plain ones no station with require.
void ReviewPeerForms(SettingsReview* r, const VeltramCounters& c) {
    // One bit for each node in words of 32: node 37 is bit 5 of word 1. The nodes run from 1 to
    // 127, so four words are read.
    auto bit = [](const uint32_t* words, unsigned n) { return (words[n / 32] >> (n % 32)) & 1u; };
    for (unsigned node = 1; node < 128; ++node) {
        bool local = false;
        // Unused places in LocalNodes hold 0, which cannot match, as the loop starts at node 1.
        // This computer's own nodes are left out because the comparison is about its peers.
        for (int i = 0; i < 16; ++i) local |= c.LocalNodes[i] == node;
        if (local) continue;
        bool sealed = bit(c.AuthSealedFrom, node), plain = bit(c.AuthPlainFrom, node);
        // The order of the cases matters, as a node gets at most one message. Heard both ways
        // under require has to be tested before plain alone, which would otherwise match it and
        // advise changing a node that may be set up correctly.
        if (sealed && c.AuthMode == veltram::kAuthOff)
            AddProblem(r, "Node_Auth",
                       "node %u sends authenticated datagrams, which this station (off) drops by "
                       "their length: set accept here",
                       node);
        else if (plain && sealed && c.AuthMode == veltram::kAuthRequire)
            // Not the node's fault: anyone can write its number on a plain datagram.
            AddProblem(r, "Node_Auth",
                       "node %u is heard authenticated and plain, which this station (require) "
                       "drops: a host without the key sends under its number, or it was set "
                       "back to a mode that sends plain",
                       node);
        else if (plain && c.AuthMode == veltram::kAuthRequire)
            AddProblem(r, "Node_Auth",
                       "node %u sends plain datagrams, which this station (require) drops: set "
                       "send or require there",
                       node);
        else if (plain && c.AuthMode == veltram::kAuthSend)
            AddProblem(r, "Node_Auth",
                       "node %u sends plain: if it runs with Node_Auth=off it drops everything "
                       "this station sends; set accept or more there",
                       node);
    }
}

// Every key the library reads.
const char* const kKnownKeys[] = {
    "Node_SingleComputer", "NetType",       "AutoSetIP",      "IPAddress_BasePort",
    "IRQ1",                "IRQ2",          "IOAddr1",        "IOAddr2",
    "DRV1",                "DRV2",          "NetIP1",         "NetIP2",
    "Node_Type",           "Node_AlarmFifo", "Node_RtdbFifo", "Node_PTPFifo",
    "Node_AnswerWindowUs",
    "IPAddress_Net1",      "IPAddress_Net2", "IPAddress_Mask1", "IPAddress_Mask2",
    "Node_KeepAlive",      "Node_RecvBuffer", "Node_TrustedSources",
    "Node_Auth",           "Node_AuthKey",   "Node_AuthControlKey",
};

// IRQn, IOAddrn, DRVn: the old ISA adapter's settings, read and shown for
// the configuration files that carry them (AutoSetIP finds a Windows adapter
// by DRV and IRQ).
bool IsAdapterKey(const char* key) {
    // Compares the beginning of the key, so the forms for net 1 and net 2 both match. It serves
    // the order of the printed table alone and has no part in what is read or reported.
    return std::strncmp(key, "IRQ", 3) == 0 || std::strncmp(key, "IOAddr", 6) == 0 ||
           std::strncmp(key, "DRV", 3) == 0;
}

// Touches the letters A to Z alone and so does not depend on the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Edits (insert, delete, change, case aside) from one key to another, up
// to 3; more counts as 3.
int Distance(const char* a, const char* b) {
    size_t la = std::strlen(a), lb = std::strlen(b);
    // Lengths that differ by more than 2 need at least 3 edits, so the answer is known without the
    // table. The limit of 40 keeps the indices within its 41 rows and columns, and the larger
    // length is reduced by the smaller as size_t has no negative numbers.
    if (la > 40 || lb > 40 || (la > lb ? la - lb : lb - la) > 2) return 3;
    int d[41][41];
    // d[i][j] is the number of edits between the first i characters of a and the first j of b. The
    // borders are the cost of deleting or inserting everything.
    for (size_t i = 0; i <= la; ++i) d[i][0] = static_cast<int>(i);
    for (size_t j = 0; j <= lb; ++j) d[0][j] = static_cast<int>(j);
    for (size_t i = 1; i <= la; ++i)
        for (size_t j = 1; j <= lb; ++j) {
            int change = d[i - 1][j - 1] + (Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1);
            int del = d[i - 1][j] + 1, ins = d[i][j - 1] + 1;
            // "Node_Typ" is 1 away from "Node_Type", and "node_type" 0, as case is put aside. Two
            // neighbouring letters swapped, as in "Node_Tpye", count as two changes and are still
            // within the reach of a suggestion.
            d[i][j] = change < del ? (change < ins ? change : ins) : (del < ins ? del : ins);
        }
    return d[la][lb] < 3 ? d[la][lb] : 3;
}

// Keys the file sets that the library never reads (a typo reads as a
// default), and keys set twice (the first line counts).
void ReviewKeyNames(SettingsReview* r, ConfigStore& store) {
    const int kMaxKeys = 200;
    static char seen[kMaxKeys][64];
    int count = 0;
    char key[64];
    // Both the loop and `seen` end at 200 keys, and count grows by one per round, so it cannot run
    // past the array. Keys after that are not looked at.
    for (int i = 0; i < kMaxKeys && store.KeyAt(i, key, sizeof key); ++i) {
        bool twice = false;
        for (int k = 0; k < count && !twice; ++k) twice = std::strcmp(seen[k], key) == 0;
        // Repeated keys are stored again, which does no harm to the search. A key on three lines
        // gives two problems, one for each line after the first.
        std::memcpy(seen[count++], key, sizeof key);
        if (twice) {
            AddProblem(r, key, "set on more than one line: the library takes the first");
            // Skips the check of the name, which the first line of this key has already been
            // through; an unknown key is thus reported as unknown once.
            continue;
        }
        const char* known = nullptr;
        const char* closest = nullptr;
        for (const veltram::Setting& k : veltram::kSettings) {
            if (std::strcmp(k.Key, key) == 0) known = k.Key;
            // Takes the first key of the table within 2 edits, not the nearest: NetIP3 is 1 away
            // from both NetIP1 and NetIP2. A key that differs in case alone has distance 0 but is
            // not known, so it does get a suggestion.
            if (!closest && Distance(k.Key, key) <= 2) closest = k.Key;
        }
        if (known) continue;
        if (closest)
            AddProblem(r, key, "the library reads no such key (keys are case-sensitive): did you "
                               "mean %s?", closest);
        else
            AddProblem(r, key, "the library reads no such key: it is ignored");
    }
}


// The keys of the first load, save the node type's.
void ReviewFirstLoadKeys(SettingsReview* r, ConfigStore& store) {
    using namespace veltram;
    // Receives the texts that are wanted for their rows alone. Each text key read into it must
    // have a TextSize of 300 or less.
    char value[300];
    ReadInt(r, store, kSetSingleComputer);
    IntSetting netType = ReadInt(r, store, kSetNetType);
    if (netType.Outcome == kSettingRefused)
        AddProblem(r, SettingOf(kSetNetType).Key,
                   "%ld is neither 0 nor 1, which would make this station talk to nobody: the "
                   "library refuses it with a notice and uses net type 0. Use 0 or 1",
                   static_cast<long>(netType.Given));
    ReadText(r, store, kSetAutoSetIp, value);
    const Setting& port = SettingOf(kSetBasePort);
    // The station uses four ports in a row from this one, so the last is base + 3: 65532 still
    // fits, ending at 65535, while 65533 would need 65536.
    IntSetting base = ReadInt(r, store, kSetBasePort);
    if (base.Outcome == kSettingRefused)
        AddProblem(r, port.Key,
                   "%ld: the four ports %ld to %ld are not all within 1 to 65535, so the library "
                   "refuses it with a notice and uses the default %ld. Use %ld to %ld",
                   static_cast<long>(base.Given), static_cast<long>(base.Given),
                   static_cast<long>(base.Given) + 3, static_cast<long>(base.Value),
                   static_cast<long>(port.Low), static_cast<long>(port.High));
    // Unset, any node may set this computer's clock and net type, as
    // stations always allowed; the row says so.
    char trusted[SettingOf(kSetTrustedSources).TextSize];
    // The condition is true only when the file has the key, so the explanation shown for an unset
    // key is not itself parsed as a list of nodes.
    if (ReadText(r, store, kSetTrustedSources, trusted,
                 "any node (time and net type sets of every node are obeyed)")) {
        TrustedSources list;
        // The parser gives back one position, 0 when all entries are good, so a single bad entry
        // is named in each run. The list it fills in is not needed here.
        int32_t bad = ParseTrustedSources(trusted, &list);
        if (bad != 0)
            AddProblem(r, SettingOf(kSetTrustedSources).Key,
                       "entry %ld of \"%s\" is not a node number (%ld to %ld): the library names "
                       "it in a notice and obeys the other entries",
                       static_cast<long>(bad), trusted,
                       static_cast<long>(SettingOf(kSetTrustedSources).Low),
                       static_cast<long>(SettingOf(kSetTrustedSources).High));
    }
    // NetSetting turns the id for net 1 into the one for net n. These values are not judged beyond
    // what ReadInt and ReadText report by themselves: a number that does not parse, or a text that
    // is too long.
    for (int n = 1; n <= 2; ++n) {
        ReadInt(r, store, NetSetting(kSetIrq1, n));
        ReadInt(r, store, NetSetting(kSetIoAddr1, n));
        ReadText(r, store, NetSetting(kSetDrv1, n), value);
        ReadText(r, store, NetSetting(kSetNetIp1, n), value);
    }
}

// Node_Type: whether this computer is a VMB node, and a near miss.
bool ReviewNodeType(SettingsReview* r, ConfigStore& store) {
    char type[veltram::SettingOf(veltram::kSetNodeType).TextSize];
    ReadText(r, store, veltram::kSetNodeType, type);
    // The capitals are made in a copy, because IsVmbNodeType must judge the text as the file gives
    // it, blanks included.
    char upper[sizeof type];
    std::memcpy(upper, type, sizeof upper);
    veltram::UpperCaseInPlace(upper, sizeof upper);
    bool vmb = veltram::IsVmbNodeType(type);
    size_t tl = std::strlen(upper);
    size_t lead = std::strspn(upper, " \t");
    // Catches VMB with blanks around it. For blank, vmb, blank, tl is 5 and lead is 1; the one
    // blank after the word equals 5 - 1 - 3, so it is reported. VMB2 leaves a character that is no
    // blank and passes silently, as it may well be another type. lead cannot exceed tl, so the
    // subtraction does not wrap.
    if (!vmb && tl >= 3 && tl - lead >= 3 && std::strncmp(upper + lead, "VMB", 3) == 0 &&
        std::strspn(upper + lead + 3, " \t") == tl - lead - 3)
        AddProblem(r, veltram::SettingOf(veltram::kSetNodeType).Key,
                   "\"%s\" is not VMB (blanks count): this computer is not a VMB node. Write VMB "
                   "without blanks",
                   type);
    return vmb;
}

void ReviewQueueSizes(SettingsReview* r, ConfigStore& store, bool vmb) {
    using namespace veltram;
    if (vmb) {
        ReadQueueSize(r, store, kSetAlarmFifo, vmb, "alarm");
    } else {
        char raw[256];
        const char* key = SettingOf(kSetAlarmFifo).Key;
        if (store.GetText(key, raw, sizeof raw)) {
            // The row shows the size in force, 1, as a default, whatever number the file holds. A
            // station that is no VMB node and does not set the key gets no row for it.
            AddRow(r, key, "1", false);
            AddProblem(r, key,
                       "ignored: only a VMB node (Node_Type VMB) has an alarm ring; this one's "
                       "alarm queue has one entry");
        }
    }
    ReadQueueSize(r, store, kSetRtdbFifo, vmb, "RTDB");
    ReadQueueSize(r, store, kSetPtpFifo, vmb, "PTP");
}

// The answer window, the keep-alive period and the receive buffer.
void ReviewNumbers(SettingsReview* r, ConfigStore& store, bool vmb) {
    using namespace veltram;
    // Two outcomes are told apart here: a number below the lowest is refused and replaced by the
    // default, while one above the highest is lowered to the highest.
    const Setting& w = SettingOf(kSetAnswerWindowUs);
    IntSetting window = ReadInt(r, store, kSetAnswerWindowUs, vmb);
    if (window.Outcome == kSettingRefused)
        AddProblem(r, w.Key,
                   "%ld is below %ld: the library takes the default, %ld microseconds. Use %ld (no "
                   "window) to %ld",
                   static_cast<long>(window.Given), static_cast<long>(w.Low),
                   static_cast<long>(w.Default), static_cast<long>(w.Low),
                   static_cast<long>(w.High));
    else if (window.Outcome == kSettingLowered)
        AddProblem(r, w.Key,
                   "%ld: the library spins at most %ld microseconds after a send and takes that",
                   static_cast<long>(window.Given), static_cast<long>(w.High));
    const Setting& k = SettingOf(kSetKeepAlive);
    IntSetting keepAlive = ReadInt(r, store, kSetKeepAlive, vmb);
    // A number out of range is dealt with first. The two cases after it ask for a value taken as
    // it stands, so they warn about legal settings that have a price and do not repeat a
    // correction.
    if (keepAlive.Outcome == kSettingRaised || keepAlive.Outcome == kSettingLowered)
        AddProblem(r, k.Key,
                   "%ld: a keep-alive period is %ld (off) to %ld milliseconds; the library takes "
                   "%ld",
                   static_cast<long>(keepAlive.Given), static_cast<long>(k.Low),
                   static_cast<long>(k.High), static_cast<long>(keepAlive.Value));
    else if (keepAlive.Outcome == kSettingTaken && keepAlive.Value == 0)
        AddProblem(r, k.Key,
                   "0: no keep-alives, so a quiet station's links go down at its peers, and its "
                   "binding there lapses after %u s of silence and can be taken by another host",
                   kBindingLapseMs / 1000);
    else if (keepAlive.Outcome == kSettingTaken && keepAlive.Value > 1000)
        AddProblem(r, k.Key,
                   "%ld: longer than 1000 ms, so a quiet station's binding at its peers may lapse "
                   "(after %u s of silence) between two keep-alives and be taken by another host",
                   static_cast<long>(keepAlive.Value), kBindingLapseMs / 1000);
    const Setting& b = SettingOf(kSetRecvBuffer);
    // The lower limit depends on the node kind, so the same number can be fine on one computer and
    // raised on a VMB node; the message names the limit that applied.
    IntSetting buffer = ReadInt(r, store, kSetRecvBuffer, vmb);
    if (buffer.Outcome == kSettingRaised || buffer.Outcome == kSettingLowered)
        AddProblem(r, b.Key,
                   "%ld: a receive buffer is %ld to %ld bytes%s; the library takes %ld",
                   static_cast<long>(buffer.Given), static_cast<long>(LowestOf(b, vmb)),
                   static_cast<long>(b.High), vmb ? " on a VMB node" : "",
                   static_cast<long>(buffer.Value));
}

}  // namespace

// Collects the state of the file and the host first, then runs the reviews, which add rows and
// problems in the order of the calls. Nothing is printed here, and the caller may add findings to
// the same review afterwards.
const SettingsReview& ReviewSettings() {
    SettingsReview* r = &g_review;
    std::memset(r, 0, sizeof *r);
    r->place = ConfigFilePath(r->path, sizeof r->path);
    // Has to come before the first key is read, because OpConfigRead hands out g_text and this
    // state in place of the file.
    r->fileState = ReadConfigFile(r->path, g_text, sizeof g_text);
    r->interfaceCount = InterfaceAddresses(r->interfaces, kMaxAddresses);
    r->lookupCount = LookupHostAddresses(r->lookup, kMaxAddresses);

    // A platform whose table refuses everything but the configuration and the host's addresses, so
    // the core's reading functions can run here without opening or changing anything.
    veltram::Platform os{&kReviewOps, nullptr};
    // The address functions want a station with shared state. This one belongs to the tool alone
    // and has nothing to do with the objects of a running station; it is static, so it is cleared
    // on each call.
    static veltram::SharedNodeState shared;
    std::memset(&shared, 0, sizeof shared);
    veltram::Station st{&shared, nullptr, &os};
    ConfigStore store(&os);

    if (r->place == kConfigPathTooLong)
        AddProblem(r, "file",
                   "VELTRAM_CONFIG names a path longer than this system takes: the library reads "
                   "no file and takes every default");
    if (r->place == kConfigAtOldPlace)
        AddProblem(r, "file",
                   "%s is the old place of the configuration, read only while %s does not "
                   "exist: move the file there",
                   r->path, DefaultConfigPath());
    // A path that is too long has been reported above, and its unreadable file is a consequence,
    // so it is left out here to keep one cause to one message.
    if (r->fileState == -2 && r->place != kConfigPathTooLong)
        AddProblem(r, "file",
                   "%s cannot be read whole (unreadable, or over %u bytes): the library takes "
                   "every default",
                   r->path, veltram::kConfigFileMax);

    ReviewKeyNames(r, store);
    ReviewFirstLoadKeys(r, store);
    // The node kind sets the limits of the queue sizes and the receive buffer, so it has to be
    // known before the two reviews that follow.
    bool vmb = ReviewNodeType(r, store);
    ReviewQueueSizes(r, store, vmb);
    ReviewNumbers(r, store, vmb);
    ReviewAuth(r, store);

    uint8_t a[4] = {}, b[4] = {};
    bool usableA, usableB;
    // Both addresses are reviewed before the masks: each mask needs the address and the verdict of
    // its net, and the table shows the two addresses together.
    ReviewNet(r, &st, store, 1, a, &usableA);
    ReviewNet(r, &st, store, 2, b, &usableB);
    ReviewMask(r, &st, store, 1, a, usableA);
    ReviewMask(r, &st, store, 2, b, usableB);
    // Keeps the result for ReviewRunningStation, which compares it with what the station really
    // uses. The broadcast address is formed as in ReviewMask, so the two agree.
    for (int n = 0; n < 2; ++n) {
        uint8_t mask[4];
        veltram::ReadNetMask(&st, static_cast<uint16_t>(n + 1), mask);
        r->usable[n] = n == 0 ? usableA : usableB;
        std::memcpy(r->address[n], n == 0 ? a : b, 4);
        for (int i = 0; i < 4; ++i)
            r->broadcast[n][i] = static_cast<uint8_t>(r->address[n][i] | ~mask[i]);
    }
    // Two nets on one loopback address are left out, since there is no cable that could take both.
    if (usableA && usableB && std::memcmp(a, b, 4) == 0 && a[0] != 127)
        AddProblem(r, veltram::SettingOf(veltram::kSetNet2).Key,
                   "net A and net B have the same address: both run over one interface, so one "
                   "cut cable takes both");
    return *r;
}

int SettingsProblemCount(const SettingsReview& review) { return review.problemCount; }

namespace {

// A count of -1 prints as [], the same as an empty list, so a reader of the JSON cannot tell a
// failed lookup from one without results. The text output does tell them apart.
void JsonAddresses(FILE* out, const uint8_t (*a)[4], int count) {
    std::fputc('[', out);
    for (int i = 0; i < count; ++i) {
        char t[20];
        AddressText(t, sizeof t, a[i]);
        std::fprintf(out, "%s\"%s\"", i ? "," : "", t);
    }
    std::fputc(']', out);
}

// A path that was too long also comes out as "default" here; the problem under "file" tells that
// case apart.
const char* Place(const SettingsReview& r) {
    return r.place == kConfigNamed ? "named" : r.place == kConfigAtOldPlace ? "old" : "default";
}

const char* FileState(const SettingsReview& r) {
    return r.fileState >= 0 ? "read" : r.fileState == -1 ? "missing" : "unusable";
}

}  // namespace

// Keys and texts can hold whatever the file contains, so both go through PrintJsonText and not
// through a plain %s.
void PrintSettingsProblemsJson(FILE* out, const SettingsReview& r) {
    std::fputc('[', out);
    for (int i = 0; i < r.problemCount; ++i) {
        std::fprintf(out, "%s{\"key\":", i ? "," : "");
        PrintJsonText(out, r.problems[i].key, std::strlen(r.problems[i].key));
        std::fputs(",\"problem\":", out);
        PrintJsonText(out, r.problems[i].text, std::strlen(r.problems[i].text));
        std::fputc('}', out);
    }
    std::fputc(']', out);
}

void PrintSettingsReview(FILE* out, const SettingsReview& r, bool json) {
    // The JSON is a single object on one line, and "ok" follows the problem count alone: a missing
    // file by itself leaves it true if the defaults raise no problem.
    if (json) {
        std::fputs("{\"config\":", out);
        PrintJsonText(out, r.path, std::strlen(r.path));
        std::fprintf(out, ",\"place\":\"%s\",\"file\":\"%s\",\"ok\":%s,\"keys\":[", Place(r), FileState(r),
                     r.problemCount ? "false" : "true");
        for (int i = 0; i < r.rowCount; ++i) {
            std::fprintf(out, "%s{\"key\":", i ? "," : "");
            PrintJsonText(out, r.rows[i].key, std::strlen(r.rows[i].key));
            std::fputs(",\"value\":", out);
            PrintJsonText(out, r.rows[i].value, std::strlen(r.rows[i].value));
            // Compares pointers with the constants of ReadAt, which works because each row got its
            // text from there.
            std::fprintf(out, ",\"from\":\"%s\",\"read\":\"%s\"}", r.rows[i].fromFile ? "file" : "default",
                         r.rows[i].read == kEveryStart  ? "start"
                         : r.rows[i].read == kEveryLoad ? "load"
                                                        : "first_load");
        }
        std::fputs("],\"problems\":", out);
        PrintSettingsProblemsJson(out, r);
        std::fputs(",\"interfaces\":", out);
        JsonAddresses(out, r.interfaces, r.interfaceCount);
        std::fputs(",\"hostname\":", out);
        JsonAddresses(out, r.lookup, r.lookupCount);
        std::fputs(",\"rules\":{\"tool\":", out);
        PrintJsonText(out, r.toolRules, std::strlen(r.toolRules));
        std::fputs(",\"library\":", out);
        // null means that no library was looked at, while "" means that one was and it carries no
        // mark. "same" keeps the distinction: null in the first case and false in the second.
        if (r.libraryPath[0])
            PrintJsonText(out, r.libraryRules, std::strlen(r.libraryRules));
        else
            std::fputs("null", out);
        std::fputs(",\"library_file\":", out);
        if (r.libraryPath[0])
            PrintJsonText(out, r.libraryPath, std::strlen(r.libraryPath));
        else
            std::fputs("null", out);
        std::fprintf(out, ",\"same\":%s}", !r.libraryPath[0] ? "null"
                                             : std::strcmp(r.toolRules, r.libraryRules) == 0 ? "true"
                                                                                             : "false");
        std::fputs("}\n", out);
        return;
    }
    std::fprintf(out, "configuration  %s (%s%s)\n", r.path[0] ? r.path : "-",
                 r.fileState >= 0    ? "read"
                 : r.fileState == -1 ? "no such file: every key takes its default"
                                     : "cannot be read",
                 r.place == kConfigNamed       ? "; named by VELTRAM_CONFIG"
                 : r.place == kConfigAtOldPlace ? "; the old place"
                                                : "");
    char have[400], looked[400];
    AddressList(have, sizeof have, r.interfaces, r.interfaceCount);
    AddressList(looked, sizeof looked, r.lookup, r.lookupCount);
    std::fprintf(out, "interfaces     %s\nhost name      %s\n", have,
                 r.lookupCount < 0 ? "(lookup failed)" : looked);
    if (!r.libraryPath[0])
        std::fprintf(out, "rules          %s (no library looked at: none beside the tool, and no "
                          "station runs here)\n\n", r.toolRules);
    else
        std::fprintf(out, "rules          %s (%s: %s)\n\n", r.toolRules, r.libraryPath,
                     std::strcmp(r.toolRules, r.libraryRules) == 0 ? "the same"
                     : r.libraryRules[0]                          ? r.libraryRules
                                                                  : "none");
    // The widths are minimums: a longer value pushes its line to the right and is not cut.
    std::fprintf(out, "%-20s  %-40s  %-7s  %s\n", "key", "value", "from", "read at");
    // The old adapter keys (IRQ, IOAddr, DRV: an ISA card's) last, below
    // what steers this station; the JSON keeps the read order.
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < r.rowCount; ++i)
            if (IsAdapterKey(r.rows[i].key) == (pass == 1))
                std::fprintf(out, "%-20s  %-40s  %-7s  %s\n", r.rows[i].key,
                             r.rows[i].value[0] ? r.rows[i].value : "-",
                             r.rows[i].fromFile ? "file" : "default", r.rows[i].read);
    std::fputs("(a key read at the first load takes effect once every process has unloaded the "
               "library;\n at every load, in each process that loads it from then on; at the "
               "service start,\n when the station starts again)\n",
               out);
    if (r.problemCount == 0) {
        std::fputs("\nno problems found\n", out);
        return;
    }
    std::fprintf(out, "\n%d problem%s\n", r.problemCount, r.problemCount == 1 ? "" : "s");
    PrintSettingsProblems(out, r, "  ");
}

void PrintSettingsProblems(FILE* out, const SettingsReview& r, const char* prefix) {
    for (int i = 0; i < r.problemCount; ++i)
        std::fprintf(out, "%s%s: %s\n", prefix, r.problems[i].key, r.problems[i].text);
}

const char* ConfigPathForMessages() {
    // Static because the pointer is returned. The next call writes the buffer anew, so use or copy
    // the text before that.
    static char path[4096];
    if (ConfigFilePath(path, sizeof path) == kConfigPathTooLong) return "(VELTRAM_CONFIG too long)";
    return path;
}

namespace {

// What a station that runs here does differently from this file, and what
// it hears: the file's addresses take effect only when it starts again.
void ReviewRunningStation(SettingsReview* r) {
    // Loading the library would make the shared objects: not for a look.
    if (!StationObjectsExist()) return;
    char refused[200];
    // Asked before the library is loaded, because the load would fail and its general reason would
    // hide the group that the user has to join.
    if (StationObjectRefused(refused, sizeof refused)) {
        AddProblem(r, "objects",
                   "%s cannot be opened by this user, so the library does not load here beside "
                   "the station: put the user in that group, or start the station with "
                   "VELTRAM_GROUP naming a group of its users",
                   refused);
        return;
    }
    VeltramApi api;
    char why[1200];
    // A library that does not load ends the comparison without a problem of its own;
    // ReviewLibraryRules then looks for one beside the tool.
    if (!VeltramLoadInstalled(&api, why, sizeof why)) return;
    // An empty path is the sign for ReviewLibraryRules that no library was loaded, so a failed
    // query must leave "" and not a half-written path.
    if (!VeltramLibraryPath(api, r->libraryPath, sizeof r->libraryPath)) r->libraryPath[0] = 0;
    VeltramCounters c;
    // Cleared first, so that a field the call does not fill in reads as 0. Size has to be set
    // after that and before the call.
    std::memset(&c, 0, sizeof c);
    c.Size = sizeof c;
    if (api.GetNetCounters(&c) == 1 && c.Running) {
        for (uint16_t n = 0; n < 2; ++n) {
            char key[32], net = static_cast<char>('A' + n);
            std::snprintf(key, sizeof key, "IPAddress_Net%u", n + 1u);
            NetStatus s;
            std::memset(&s, 0, sizeof s);
            api.GetNetStatus(n, &s);
            // Zeroed and one byte longer than an address field of 20 characters, so the copy ends
            // in a zero even if the field itself is full.
            char running[21] = {}, given[20], sent[20], wanted[20];
            std::memcpy(running, s.IpAddress, sizeof s.IpAddress);
            AddressText(given, sizeof given, r->address[n]);
            AddressText(sent, sizeof sent, c.Broadcast[n]);
            AddressText(wanted, sizeof wanted, r->broadcast[n]);
            // The three cases exclude one another, so a net gives one message: not running, then
            // another address, then another broadcast address. A new address mostly brings a new
            // broadcast address, and that would be the same news twice. All three need a net that
            // is usable by the file, as ReviewNet has already reported the others.
            if (c.NetState[n] != VELTRAM_NET_USABLE && r->usable[n])
                AddProblem(r, key,
                           "the running station's net %c is %s (address %s): it takes %s from "
                           "this file only when the station starts again",
                           net, NetStateName(c.NetState[n]), running[0] ? running : "none", given);
            else if (c.NetState[n] == VELTRAM_NET_USABLE && r->usable[n] &&
                     std::strcmp(running, given) != 0)
                AddProblem(r, key,
                           "the running station has net %c on %s; this file's %s takes effect "
                           "when the station starts again",
                           net, running, given);
            else if (c.NetState[n] == VELTRAM_NET_USABLE && r->usable[n] &&
                     std::memcmp(c.Broadcast[n], r->broadcast[n], 4) != 0) {
                // The address agrees at this point, so the difference comes from the mask and the
                // problem is filed under the mask's key.
                std::snprintf(key, sizeof key, "IPAddress_Mask%u", n + 1u);
                AddProblem(r, key,
                           "the running station sends net %c's packets to %s; this file's %s "
                           "takes effect when the station starts again",
                           net, sent, wanted);
            }
        }
        // The authentication fields are used from version 6 of the counters on. With an earlier
        // version their zeros would say that no peer was heard, which is not known.
        if (c.Version >= 6) ReviewPeerForms(r, c);
        for (int i = 0; i < 16; ++i)
            if (c.LocalNodes[i] && c.ForeignUse[i] && c.ForeignAgeMs[i] >= 0 &&
                c.ForeignAgeMs[i] < kRepeatedWithinMs)
                AddProblem(r, "node",
                           "node %u of this computer is heard from another computer as well (its "
                           "packets come from an address not this computer's): give one of the "
                           "two another node number",
                           c.LocalNodes[i]);
    }
    // No return lies between the load and this line, so the library is let go on every path. A
    // return added above has to unload it too.
    VeltramUnload(&api);
}

}  // namespace

namespace {

// The rules mark in a library's file, without the prefix ("1.0.0:1a2b3c4d");
// false when the file cannot be read or carries none.
bool ReadRulesMark(const char* path, char* out, size_t room) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    // The whole file is kept in memory, because the mark may lie across the border of two chunks
    // and a search chunk by chunk would miss it.
    std::vector<char> file;
    char chunk[65536];
    size_t n;
    // A library is a few megabytes; past 256 it is no library of ours.
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && file.size() < (256u << 20))
        file.insert(file.end(), chunk, chunk + n);
    std::fclose(f);
    // Without the zero that ends the string constant: in a library's file the prefix is followed
    // directly by the version.
    const size_t prefix = sizeof veltram::kRulesMarkPrefix - 1;
    for (size_t i = 0; i + prefix < file.size(); ++i) {
        if (std::memcmp(&file[i], veltram::kRulesMarkPrefix, prefix) != 0) continue;
        // Digits and dots, a colon, eight hex digits, the zero.
        size_t at = i + prefix, end = at;
        while (end < file.size() && end - at < room && file[end] != 0) ++end;
        // The shortest mark has 10 characters: one for the version, the colon and eight hex
        // digits. Text that runs to the end of the file without a zero, or that leaves no room for
        // one in `out`, is passed over and the search goes on.
        if (end == file.size() || end - at >= room || end - at < 10) continue;
        // The colon is found from the end, as the digits after it have a fixed number:
        // "1.0.0:1a2b3c4d" has 14 characters, and 14 - 9 = 5 is the colon's place.
        size_t colon = end - 9;
        bool ok = file[colon] == ':';
        for (size_t k = at; ok && k < colon; ++k) ok = (file[k] >= '0' && file[k] <= '9') || file[k] == '.';
        for (size_t k = colon + 1; ok && k < end; ++k)
            ok = (file[k] >= '0' && file[k] <= '9') || (file[k] >= 'a' && file[k] <= 'f');
        // The prefix can also occur in a file without a mark after it, so a mismatch goes on to
        // the next occurrence and does not end the search.
        if (!ok) continue;
        std::memcpy(out, &file[at], end - at);
        out[end - at] = 0;
        return true;
    }
    return false;
}

// Whether the library this tool loads judges by the same rules: the one it
// loaded, else the one beside it (a look at its file loads nothing).
void ReviewLibraryRules(SettingsReview* r) {
    constexpr veltram::RulesMark kMark = veltram::MakeRulesMark();
    // Skips the prefix, so that both marks have the form that ReadRulesMark returns and strcmp can
    // compare them.
    std::snprintf(r->toolRules, sizeof r->toolRules, "%s",
                  kMark.Text + sizeof veltram::kRulesMarkPrefix - 1);
    r->libraryRules[0] = 0;
    if (!r->libraryPath[0]) {
        char beside[sizeof r->libraryPath];
        // Opening the file is the test for its existence. Without one, libraryPath stays "" and
        // the output says that no library was looked at, which is not counted as a problem.
        FILE* f = VeltramPathBesideExecutable(beside, sizeof beside) ? std::fopen(beside, "rb") : nullptr;
        if (!f) return;
        std::fclose(f);
        std::memcpy(r->libraryPath, beside, sizeof beside);
    }
    // ReadRulesMark writes its result on success alone, so after a failure libraryRules is still
    // "", which the printed review shows as none.
    if (!ReadRulesMark(r->libraryPath, r->libraryRules, sizeof r->libraryRules))
        AddProblem(r, "library",
                   "%s carries no mark of the rules it judges by: it is another build than this "
                   "tool (%s), older, and may take a setting otherwise than this check says",
                   r->libraryPath, r->toolRules);
    else if (std::strcmp(r->libraryRules, r->toolRules) != 0)
        AddProblem(r, "library",
                   "%s judges by the rules %s, this tool by %s: it is another build, and may take "
                   "a setting otherwise than this check says. Use the tool of the library's build",
                   r->libraryPath, r->libraryRules, r->toolRules);
}

}  // namespace

int RunCheck(const Args& args) {
    if (args.positionalCount > 0) return Usage(args, "unexpected argument");
    // Comes before the review, as it settles which file ConfigFilePath will name.
    if (!ApplyConfigOption(args, "check")) return kFailed;
    // The result is not used because the next two calls add to g_review directly. Their order
    // matters: the running station's review may set libraryPath, and the rules are then read from
    // the library that was really loaded.
    ReviewSettings();
    ReviewRunningStation(&g_review);
    ReviewLibraryRules(&g_review);
    const SettingsReview& review = g_review;
    PrintSettingsReview(stdout, review, Given(args, "json"));
    // Any problem makes the command fail, so a script can rely on the exit status without reading
    // the output.
    return SettingsProblemCount(review) ? kFailed : kDone;
}

bool ApplyConfigOption(const Args& args, const char* command) {
    const char* path = Value(args, "config");
    if (!path) return true;
    // An empty value is refused before UseConfigFile is asked. Without the option the result is
    // true and the usual search for the file applies.
    if (path[0] && UseConfigFile(path)) return true;
    std::fprintf(stderr, "veltram %s: --config %s: cannot be made the configuration file\n",
                 command, path);
    return false;
}
