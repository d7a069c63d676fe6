// The rules' identity: the version and a hash over the tables that the
// library and the tool both judge by (the settings table; a table added to
// the rules adds its rows to RulesHash). The library carries its identity
// as a mark in its file, so that `veltram check` can tell a library of
// another build without an export of its own.
#pragma once

#include <cstdint>

#include "shared/settings.h"
#include "veltram_version.h"

namespace veltram {

namespace rules_hash {

constexpr uint32_t kOffset = 2166136261u;
constexpr uint32_t kPrime = 16777619u;

constexpr uint32_t Byte(uint32_t h, uint8_t b) { return (h ^ b) * kPrime; }

// Least significant byte first, so both targets hash alike.
constexpr uint32_t Int(uint32_t h, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; i++) h = Byte(h, static_cast<uint8_t>(u >> (8 * i)));
    return h;
}

// The zero too, so that ("ab", "c") and ("a", "bc") differ; null is one 0xFF.
constexpr uint32_t Text(uint32_t h, const char* text) {
    if (!text) return Byte(h, 0xFF);
    for (; *text; text++) h = Byte(h, static_cast<uint8_t>(*text));
    return Byte(h, 0);
}

constexpr uint32_t Row(uint32_t h, const Setting& s) {
    h = Text(h, s.Key);
    h = Int(h, s.Kind);
    h = Int(h, s.Default);
    h = Text(h, s.DefaultText);
    h = Int(h, s.Low);
    h = Int(h, s.High);
    h = Int(h, s.VmbLow);
    h = Int(h, s.Read);
    h = Int(h, s.Refusal);
    h = Int(h, s.Scope);
    return Int(h, s.TextSize);
}

}  // namespace rules_hash

// FNV-1a over every field of every row of the rules' tables.
constexpr uint32_t RulesHash() {
    uint32_t h = rules_hash::kOffset;
    for (const Setting& s : kSettings) h = rules_hash::Row(h, s);
    return h;
}

// The mark: the prefix, the version, a colon and the hash in eight hex
// digits ("VELTRAM_RULES_MARK:1.0.0:1a2b3c4d"), zero-terminated.
constexpr char kRulesMarkPrefix[] = "VELTRAM_RULES_MARK:";
struct RulesMark {
    char Text[sizeof kRulesMarkPrefix + sizeof VELTRAM_VERSION_STRING + 9];
};

constexpr RulesMark MakeRulesMark() {
    RulesMark m{};
    int n = 0;
    for (const char* p = kRulesMarkPrefix; *p; p++) m.Text[n++] = *p;
    for (const char* p = VELTRAM_VERSION_STRING; *p; p++) m.Text[n++] = *p;
    m.Text[n++] = ':';
    uint32_t h = RulesHash();
    for (int i = 7; i >= 0; i--) m.Text[n++] = "0123456789abcdef"[(h >> (4 * i)) & 15];
    m.Text[n] = 0;
    return m;
}

}  // namespace veltram
