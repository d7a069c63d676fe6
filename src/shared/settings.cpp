/*
 * Turns what the configuration store holds into values the library can use, guided by the rows of
 * kSettings. An integer key goes from TakeIntSetting, which tells an absent key from an unreadable
 * one, to JudgeIntSetting, which applies the row's refusal rule. Text keys fall back to the row's
 * default, and a node list becomes a bit set.
 */
#include "shared/settings.h"

#include <cstring>

#include "shared/node_state.h"
#include "shared/text.h"

namespace veltram {

// ParseTrustedSources tests against kSourceNodes, not the row's limits, so this keeps the two in
// step.
static_assert(SettingOf(kSetTrustedSources).Low == 0 &&
                  SettingOf(kSetTrustedSources).High == kSourceNodes - 1,
              "the trusted sources are the node numbers a packet carries");

IntSetting JudgeIntSetting(SettingId id, int32_t given, bool vmb) {
    const Setting& s = SettingOf(id);
    const int32_t low = LowestOf(s, vmb);
    IntSetting r{given, given, kSettingTaken};
    switch (s.Refusal) {
    case kRefuseToDefault:
        if (given < low || given > s.High) r = {s.Default, given, kSettingRefused};
        break;
    case kRefuseToLimit:
        if (given < low) r = {low, given, kSettingRaised};
        if (given > s.High) r = {s.High, given, kSettingLowered};
        break;
    case kRefuseLow16ToLimit: {
        // For Node_RtdbFifo, 65600 counts as 64 and is taken as 64, while -1 counts as 65535 and
        // becomes 2048.
        int32_t counted = static_cast<uint16_t>(given);
        if (counted < low) r = {low, given, kSettingRaised};
        else if (counted > s.High) r = {s.High, given, kSettingLowered};
        else if (counted != given) r = {counted, given, kSettingLowered};
        break;
    }
    case kRefuseBelowToDefault:
        if (given < low) r = {s.Default, given, kSettingRefused};
        if (given > s.High) r = {s.High, given, kSettingLowered};
        break;
    default:
        break;
    }
    return r;
}

IntSetting TakeIntSetting(ConfigStore& config, SettingId id, bool vmb) {
    const Setting& s = SettingOf(id);
    // Only the key's presence matters here; the text is dropped. A failing GetInt below then means
    // a value that does not parse.
    char raw[2];
    if (!config.GetText(s.Key, raw, sizeof raw)) return {s.Default, s.Default, kSettingUnset};
    int32_t given = s.Default;
    if (!config.GetInt(s.Key, &given)) return {s.Default, s.Default, kSettingUnparsed};
    return JudgeIntSetting(id, given, vmb);
}

bool TakeTextSetting(ConfigStore& config, SettingId id, char* out, uint32_t size) {
    const Setting& s = SettingOf(id);
    uint32_t kept = s.TextSize < size ? s.TextSize : size;
    if (kept == 0) return false;   // no room, or no text key
    // The default is written before the store is asked, as nothing fills it in after a miss.
    const char* fallback = s.DefaultText ? s.DefaultText : "";
    size_t n = std::strlen(fallback);
    if (n > kept - 1) n = kept - 1;
    std::memcpy(out, fallback, n);
    out[n] = 0;
    bool found = config.GetText(s.Key, out, static_cast<int32_t>(kept));
    out[kept - 1] = 0;
    return found;
}

const Setting* FindSetting(const char* key) {
    for (const Setting& s : kSettings)
        if (std::strcmp(s.Key, key) == 0) return &s;
    return nullptr;
}

int32_t ParseTrustedSources(const char* text, TrustedSources* out) {
    std::memset(out, 0, sizeof *out);
    out->Set = 1;
    int32_t bad = 0;
    int32_t position = 0;
    const char* p = text;
    for (;;) {
        while (*p == ',' || IsSpaceOrTab(*p)) p++;
        if (*p == 0) break;
        position++;
        uint32_t value = 0;
        bool number = IsDigit(*p);
        while (IsDigit(*p)) {
            // Stops growing at four digits, so a long number cannot wrap round to a valid node.
            if (value < 1000) value = value * 10u + static_cast<uint32_t>(*p - '0');
            p++;
        }
        bool ended = *p == 0 || *p == ',' || IsSpaceOrTab(*p);
        if (number && ended && value < kSourceNodes) {
            // Node 37 is bit 5 of word 1.
            out->Nodes[value / 32] |= 1u << (value % 32);
        } else {
            // "5,1x2,7" returns 2, and nodes 5 and 7 still hold.
            if (bad == 0) bad = position;
            while (*p != 0 && *p != ',' && !IsSpaceOrTab(*p)) p++;
        }
    }
    return bad;
}

bool IsVmbNodeType(const char* type) {
    // Zero-filled and copied one byte short, so the text stays terminated.
    char upper[100] = "";
    std::strncpy(upper, type, sizeof upper - 1);
    UpperCaseInPlace(upper, sizeof upper);
    return std::strcmp(upper, "VMB") == 0;
}

}  // namespace veltram
