/*
 * Converts RTDB records and alarm items between their full and shorter wire layouts by fixed byte
 * copies. CompactRecords takes its strides from CompactionSize and hands each whole record to
 * CompactRecord; ExpandRecord reverses that map for one record, with zeros for the two bytes the
 * wire lacks. Nothing here keeps state, and the single-record functions check no bounds, so
 * callers must supply buffers of the full and wire sizes.
 */
#include "queues/record_forms.h"

#include <cstring>

#include "shared/bytes.h"

namespace veltram {

// A form other than the two RTDB ones yields all zeros. The caller must keep `i` within the
// records, as no length is passed.
RtdbRecord ReadRtdbRecord(Compaction c, const uint8_t* records, uint16_t i) {
    RtdbRecord r = {0, 0, 0};
    if (c == Compaction::RtdbWide) {
        const uint8_t* p = records + i * 10;
        r.First = Load32(p);
        r.Second = Load32(p + 4);
        r.Third = Load16(p + 8);
    } else if (c == Compaction::RtdbNarrow) {
        const uint8_t* p = records + i * 6;
        r.First = Load32(p);
        r.Second = Load16(p + 4);
    }
    return r;
}

CompactionSizes CompactionSize(Compaction c) {
    switch (c) {
        case Compaction::RtdbWide: return {10, 8};
        case Compaction::RtdbNarrow: return {6, 4};
        case Compaction::AlarmWide: return {36, 34};
        case Compaction::AlarmNarrow: return {28, 26};
        case Compaction::None: break;
    }
    // Zero sizes mean there is no shorter form; CompactRecords tests for this before it divides by
    // Full.
    return {0, 0};
}

void CompactRecord(Compaction c, const uint8_t* f, uint8_t* w) {
    switch (c) {
        case Compaction::RtdbWide:
            std::memcpy(w, f, 2);        // low half of the first word
            std::memcpy(w + 2, f + 8, 2);   // third word
            std::memcpy(w + 4, f + 4, 4);   // second word
            break;
        case Compaction::RtdbNarrow:
            std::memcpy(w, f, 2);
            std::memcpy(w + 2, f + 4, 2);
            break;
        case Compaction::AlarmWide:
            std::memcpy(w, f, 18);
            std::memcpy(w + 18, f + 20, 4);
            // The word at 32 moves ahead of the eight bytes at 24, which so keep their offset;
            // full bytes 18 and 19 are dropped.
            std::memcpy(w + 22, f + 32, 2);
            std::memcpy(w + 24, f + 24, 8);
            std::memcpy(w + 32, f + 34, 2);
            break;
        case Compaction::AlarmNarrow:
            std::memcpy(w, f, 18);
            std::memcpy(w + 18, f + 20, 8);
            break;
        case Compaction::None: break;
    }
}

void ExpandRecord(Compaction c, const uint8_t* w, uint8_t* f) {
    switch (c) {
        case Compaction::RtdbWide:
            std::memcpy(f, w, 2);
            // A first word of 0x00012345 therefore comes back as 0x2345.
            f[2] = f[3] = 0;   // the high half is not carried
            std::memcpy(f + 4, w + 4, 4);
            std::memcpy(f + 8, w + 2, 2);
            break;
        case Compaction::RtdbNarrow:
            std::memcpy(f, w, 2);
            f[2] = f[3] = 0;
            std::memcpy(f + 4, w + 2, 2);
            break;
        case Compaction::AlarmWide:
            std::memcpy(f, w, 18);
            f[18] = f[19] = 0;   // not carried
            std::memcpy(f + 20, w + 18, 4);
            std::memcpy(f + 24, w + 24, 8);
            // Wire bytes 22 and 32 return to the adjacent words 32 and 34.
            std::memcpy(f + 32, w + 22, 2);
            std::memcpy(f + 34, w + 32, 2);
            break;
        case Compaction::AlarmNarrow:
            std::memcpy(f, w, 18);
            f[18] = f[19] = 0;
            std::memcpy(f + 20, w + 18, 8);
            break;
        case Compaction::None: break;
    }
}

uint16_t CompactRecords(Compaction c, const uint8_t* in, uint16_t length, uint8_t* out) {
    CompactionSizes s = CompactionSize(c);
    if (s.Full == 0) {
        if (length > 0) std::memcpy(out, in, length);
        return length;
    }
    uint16_t n = static_cast<uint16_t>(length / s.Full);
    for (uint16_t i = 0; i < n; i++) CompactRecord(c, in + i * s.Full, out + i * s.Wire);
    // Callers give whole records; should they not, the rest still travels.
    uint16_t rest = static_cast<uint16_t>(length - n * s.Full);
    if (rest > 0) std::memcpy(out + n * s.Wire, in + n * s.Full, rest);
    // Holds because Full exceeds Wire by two in every form: 25 narrow RTDB bytes are 4 records and
    // 1 spare byte, giving 16 + 1 = 17.
    return static_cast<uint16_t>(length - 2 * n);
}

}  // namespace veltram
