// Small text helpers for the fixed-width, zero-terminated fields of the
// records (the C library's case functions depend on the locale).
#pragma once

#include <cstdint>

namespace veltram {

inline char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Upper-cases at most `size` bytes of a text, up to its terminator.
inline void UpperCaseInPlace(char* text, int32_t size) {
    for (int32_t i = 0; i < size && text[i] != 0; i++) text[i] = UpperAscii(text[i]);
}

}  // namespace veltram
