// Little-endian fields, whatever the host: the byte order of the wire, the
// queue entries and the shared records.
#pragma once

#include <cstdint>

#include "platform.h"

namespace veltram {

inline uint16_t Load16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline void Store16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline uint32_t Load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void Store32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// A SYSTEMTIME as 16 little-endian bytes, and back.
inline void StoreSystemTime(uint8_t* p, const SystemTime& t) {
    const uint16_t f[8] = {t.Year, t.Month, t.DayOfWeek, t.Day,
                           t.Hour, t.Minute, t.Second, t.Milliseconds};
    for (int i = 0; i < 8; i++) Store16(p + 2 * i, f[i]);
}
inline SystemTime LoadSystemTime(const uint8_t* p) {
    SystemTime t;
    t.Year = Load16(p);
    t.Month = Load16(p + 2);
    t.DayOfWeek = Load16(p + 4);
    t.Day = Load16(p + 6);
    t.Hour = Load16(p + 8);
    t.Minute = Load16(p + 10);
    t.Second = Load16(p + 12);
    t.Milliseconds = Load16(p + 14);
    return t;
}

}  // namespace veltram
