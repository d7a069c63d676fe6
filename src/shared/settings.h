// The settings: every key of the configuration file, what it holds, its
// default and limits, when the library reads it and what the library does
// with a value it refuses. One table, which the library reads its keys by
// and `veltram check` judges a file by; nothing here keeps state.
#pragma once

#include <cstdint>

#include "shared/config_store.h"

namespace veltram {

struct TrustedSources;

enum SettingKind : uint8_t {
    kSettingInteger,    // decimal; one that does not parse counts as not given
    kSettingText,       // kept up to TextSize - 1 characters
    kSettingNodeList,   // node numbers separated by commas or blanks
    kSettingAddress,    // a dotted address, or neta / netb
    kSettingMask,       // a dotted mask
};

// When the library reads a key, so when a change takes effect.
enum SettingRead : uint8_t {
    kReadAtFirstLoad,   // the first load into a fresh shared state
    kReadAtEveryLoad,   // each process, when it loads the library
    // Read at every load, but it shapes the queue region, which the first
    // load makes: a change takes effect when the region is made afresh.
    kReadForRegion,
    kReadAtServiceStart,   // every start of the service
};

// What the library does with a value outside Low..High.
enum SettingRefusal : uint8_t {
    kRefuseNothing,         // every value is taken (a text is cut to its size)
    kRefuseToDefault,       // the default, with a notice
    kRefuseToLimit,         // raised to Low (VmbLow on a VMB node) or lowered to High
    kRefuseLow16ToLimit,    // counted by its low 16 bits, then kept within the limits
    kRefuseBelowToDefault,  // below Low: the default; above High: High
    kRefuseEntry,           // an entry that is no node number is named; the others hold
    kRefuseNetNotStarted,   // an address that does not parse: the net does not start
    kRefuseReadAsFar,       // a mask is read as far as it parses
};

// Whom a key concerns.
enum SettingScope : uint8_t {
    kEveryNode,
    kVmbNodeOnly,   // a plain node ignores it
};

struct Setting {
    const char* Key;
    SettingKind Kind;
    int32_t Default;           // an integer's
    const char* DefaultText;   // a text's; null when unset is its own meaning
    int32_t Low, High;         // an integer's limits
    int32_t VmbLow;            // Low on a VMB node (Low where it does not differ)
    SettingRead Read;
    SettingRefusal Refusal;
    SettingScope Scope;
    uint16_t TextSize;         // bytes a text keeps, its zero included
};

constexpr int32_t kNoLow = INT32_MIN;
constexpr int32_t kNoHigh = INT32_MAX;

// The rows: X(id, key, kind, default, default text, low, high, VMB's low,
// read, refusal, scope, text size).
#define VELTRAM_SETTINGS(X)                                                                          \
    X(kSetSingleComputer, "Node_SingleComputer", kSettingInteger, 0, nullptr, kNoLow, kNoHigh,       \
      kNoLow, kReadAtFirstLoad, kRefuseNothing, kEveryNode, 0)                                       \
    X(kSetNetType, "NetType", kSettingInteger, 0, nullptr, 0, 1, 0, kReadAtFirstLoad,                \
      kRefuseToDefault, kEveryNode, 0)                                                               \
    X(kSetAutoSetIp, "AutoSetIP", kSettingText, 0, "NO", 0, 0, 0, kReadAtFirstLoad, kRefuseNothing,  \
      kEveryNode, 20)                                                                                \
    X(kSetBasePort, "IPAddress_BasePort", kSettingInteger, 3300, nullptr, 1, 65535 - 3, 1,           \
      kReadAtServiceStart, kRefuseToDefault, kEveryNode, 0)                                          \
    X(kSetTrustedSources, "Node_TrustedSources", kSettingNodeList, 0, nullptr, 0, 127, 0,            \
      kReadAtFirstLoad, kRefuseEntry, kEveryNode, 256)                                               \
    X(kSetIrq1, "IRQ1", kSettingInteger, 10, nullptr, kNoLow, kNoHigh, kNoLow, kReadAtFirstLoad,     \
      kRefuseNothing, kEveryNode, 0)                                                                 \
    X(kSetIrq2, "IRQ2", kSettingInteger, 10, nullptr, kNoLow, kNoHigh, kNoLow, kReadAtFirstLoad,     \
      kRefuseNothing, kEveryNode, 0)                                                                 \
    X(kSetIoAddr1, "IOAddr1", kSettingInteger, 800, nullptr, kNoLow, kNoHigh, kNoLow,                \
      kReadAtFirstLoad, kRefuseNothing, kEveryNode, 0)                                               \
    X(kSetIoAddr2, "IOAddr2", kSettingInteger, 832, nullptr, kNoLow, kNoHigh, kNoLow,                \
      kReadAtFirstLoad, kRefuseNothing, kEveryNode, 0)                                               \
    X(kSetDrv1, "DRV1", kSettingText, 0, "NE2000", 0, 0, 0, kReadAtFirstLoad, kRefuseNothing,        \
      kEveryNode, 30)                                                                                \
    X(kSetDrv2, "DRV2", kSettingText, 0, "NE2000", 0, 0, 0, kReadAtFirstLoad, kRefuseNothing,        \
      kEveryNode, 30)                                                                                \
    X(kSetNetIp1, "NetIP1", kSettingText, 0, "", 0, 0, 0, kReadAtFirstLoad, kRefuseNothing,          \
      kEveryNode, 20)                                                                                \
    X(kSetNetIp2, "NetIP2", kSettingText, 0, "", 0, 0, 0, kReadAtFirstLoad, kRefuseNothing,          \
      kEveryNode, 20)                                                                                \
    X(kSetNodeType, "Node_Type", kSettingText, 0, "", 0, 0, 0, kReadForRegion, kRefuseNothing,       \
      kEveryNode, 100)                                                                               \
    X(kSetAlarmFifo, "Node_AlarmFifo", kSettingInteger, 4096, nullptr, 128, 8192, 128,               \
      kReadForRegion, kRefuseLow16ToLimit, kVmbNodeOnly, 0)                                          \
    X(kSetRtdbFifo, "Node_RtdbFifo", kSettingInteger, 1024, nullptr, 32, 2048, 32, kReadForRegion,   \
      kRefuseLow16ToLimit, kEveryNode, 0)                                                            \
    X(kSetPtpFifo, "Node_PTPFifo", kSettingInteger, 64, nullptr, 32, 512, 32, kReadForRegion,        \
      kRefuseLow16ToLimit, kEveryNode, 0)                                                            \
    X(kSetAnswerWindowUs, "Node_AnswerWindowUs", kSettingInteger, 200, nullptr, 0, 10000, 0,         \
      kReadAtEveryLoad, kRefuseBelowToDefault, kEveryNode, 0)                                        \
    X(kSetNet1, "IPAddress_Net1", kSettingAddress, 0, "", 0, 0, 0, kReadAtServiceStart,              \
      kRefuseNetNotStarted, kEveryNode, 20)                                                          \
    X(kSetNet2, "IPAddress_Net2", kSettingAddress, 0, "", 0, 0, 0, kReadAtServiceStart,              \
      kRefuseNetNotStarted, kEveryNode, 20)                                                          \
    X(kSetMask1, "IPAddress_Mask1", kSettingMask, 0, "", 0, 0, 0, kReadAtServiceStart,               \
      kRefuseReadAsFar, kEveryNode, 64)                                                              \
    X(kSetMask2, "IPAddress_Mask2", kSettingMask, 0, "", 0, 0, 0, kReadAtServiceStart,               \
      kRefuseReadAsFar, kEveryNode, 64)                                                              \
    X(kSetKeepAlive, "Node_KeepAlive", kSettingInteger, 1000, nullptr, 0, 600000, 0,                 \
      kReadAtServiceStart, kRefuseToLimit, kEveryNode, 0)                                            \
    X(kSetRecvBuffer, "Node_RecvBuffer", kSettingInteger, 32 * 1024 * 1024, nullptr, 153600,         \
      1024 * 1024 * 1024, 655360, kReadAtServiceStart, kRefuseToLimit, kEveryNode, 0)                \
    X(kSetAuth, "Node_Auth", kSettingText, 0, "off", 0, 0, 0, kReadAtServiceStart, kRefuseNothing,   \
      kEveryNode, 32)                                                                                \
    X(kSetAuthKey, "Node_AuthKey", kSettingText, 0, nullptr, 0, 0, 0, kReadAtServiceStart,           \
      kRefuseNothing, kEveryNode, 512)                                                               \
    X(kSetAuthControlKey, "Node_AuthControlKey", kSettingText, 0, nullptr, 0, 0, 0,                  \
      kReadAtServiceStart, kRefuseNothing, kEveryNode, 512)

enum SettingId : uint8_t {
#define VELTRAM_SETTING_ID(id, ...) id,
    VELTRAM_SETTINGS(VELTRAM_SETTING_ID)
#undef VELTRAM_SETTING_ID
    kSettingCount
};

inline constexpr Setting kSettings[kSettingCount] = {
#define VELTRAM_SETTING_ROW(id, ...) {__VA_ARGS__},
    VELTRAM_SETTINGS(VELTRAM_SETTING_ROW)
#undef VELTRAM_SETTING_ROW
};

constexpr const Setting& SettingOf(SettingId id) { return kSettings[id]; }
// The setting of net `n` (1 or 2) of a pair of rows: NetSetting(kSetIrq1, 2) is IRQ2.
constexpr SettingId NetSetting(SettingId first, int n) {
    return static_cast<SettingId>(first + n - 1);
}
// The lowest value taken, on a VMB node or another.
constexpr int32_t LowestOf(const Setting& s, bool vmb) { return vmb ? s.VmbLow : s.Low; }

// What became of an integer key.
enum SettingOutcome : uint8_t {
    kSettingUnset,      // not in the file: the default
    kSettingTaken,      // the file's value as it stands
    kSettingUnparsed,   // not a decimal number: the default
    kSettingRefused,    // outside its limits: the default
    kSettingRaised,     // below its limits (or its low 16 bits are): raised
    kSettingLowered,    // above them: lowered
};

struct IntSetting {
    int32_t Value;       // what the library takes
    int32_t Given;       // what the file gives (when it parsed)
    SettingOutcome Outcome;
};

// The value the library takes for an integer key, on a VMB node or
// another, and how it came to it. No notice: each caller says what it
// must.
IntSetting TakeIntSetting(ConfigStore& config, SettingId id, bool vmb);
// A value given for an integer key as the library takes it (no file).
IntSetting JudgeIntSetting(SettingId id, int32_t given, bool vmb);
// A text key into `out` (`size` bytes, at most the row's TextSize are
// used): the file's text, or the row's default. True when the file has it.
bool TakeTextSetting(ConfigStore& config, SettingId id, char* out, uint32_t size);

// The row of `key` as the file spells it (keys are case-sensitive), or null.
const Setting* FindSetting(const char* key);

// Reads a list of node numbers (decimal, separated by commas or blanks)
// into `out`. 0 when every entry is a node number (0 to 127); otherwise the
// 1-based position of the first entry that is not, and the rest are read.
int32_t ParseTrustedSources(const char* text, TrustedSources* out);

// The node type text (as read, at most 100 bytes) names a VMB node.
bool IsVmbNodeType(const char* type);

}  // namespace veltram
