// Small text helpers for the fixed-width, zero-terminated fields of the
// records and the texts of the configuration (the C library's character
// functions depend on the locale).
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltram {

// Text written piece by piece into a fixed buffer: once a piece does not
// fit, the text is cut and nothing more is written into it.
struct TextOut {
    char* at;
    size_t room, used;
    bool cut;
};
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void TextPut(TextOut* o, const char* format, ...);

inline char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The blanks of a configuration line: space and tab only.
inline bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }
// What isspace calls white space in the C locale, line ends included.
inline bool IsWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Upper-cases at most `size` bytes of a text, up to its terminator.
inline void UpperCaseInPlace(char* text, int32_t size) {
    for (int32_t i = 0; i < size && text[i] != 0; i++) text[i] = UpperAscii(text[i]);
}

// One "%d" of a scanf-like reading: white space, a sign, at least one
// digit, kept modulo 256. Advances `*p` past what it used; false when no
// number is there.
bool ScanDecimalByte(const char** p, uint8_t* out);

// An address text as four bytes: split at dots (a run of dots is one
// separator), each token read as atoi would, low 8 bits. True when four
// tokens were found.
bool ParseDottedQuad(uint8_t bytes[4], const char* text);
// The same text as an address to bind: exactly four decimal numbers of 0 to
// 255 between single dots, nothing else. True when it is one.
bool ParseAddress(uint8_t bytes[4], const char* text);

}  // namespace veltram
