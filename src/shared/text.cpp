#include "shared/text.h"

#include <cstdarg>
#include <cstdio>

#include <cstring>

namespace veltram {

void TextPut(TextOut* o, const char* format, ...) {
    if (o->cut) return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(o->at + o->used, o->room - o->used, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= o->room - o->used)
        o->cut = true;
    else
        o->used += static_cast<size_t>(n);
}

namespace {

// Longest address text looked at; the records hold at most 20 bytes.
constexpr int32_t kDottedWorkSize = 40;

// Decimal value of a token, low 8 bits, read as atoi would: no digits
// give 0.
uint8_t TokenByte(const char* token) {
    uint8_t value = 0;
    ScanDecimalByte(&token, &value);
    return value;
}

}  // namespace

bool ScanDecimalByte(const char** p, uint8_t* out) {
    const char* s = *p;
    while (IsWhiteSpace(*s)) s++;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    if (!IsDigit(*s)) return false;
    // Working modulo 256 keeps any length of digits defined.
    uint32_t value = 0;
    while (IsDigit(*s)) value = (value * 10u + static_cast<uint32_t>(*s++ - '0')) & 0xFFu;
    *out = static_cast<uint8_t>(negative ? (0u - value) & 0xFFu : value);
    *p = s;
    return true;
}

bool ParseAddress(uint8_t bytes[4], const char* text) {
    const char* p = text;
    for (int i = 0; i < 4; i++) {
        if (i > 0 && *p++ != '.') return false;
        uint32_t value = 0;
        int digits = 0;
        while (IsDigit(*p) && digits < 4) {
            value = value * 10u + static_cast<uint32_t>(*p++ - '0');
            digits++;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        bytes[i] = static_cast<uint8_t>(value);
    }
    return *p == 0;
}

bool ParseDottedQuad(uint8_t bytes[4], const char* text) {
    char work[kDottedWorkSize];
    int32_t length = 0;
    while (length < kDottedWorkSize - 1 && text[length] != 0) length++;
    std::memcpy(work, text, static_cast<size_t>(length));
    work[length] = 0;

    // Split at dots: a run of dots is one separator, none at either end
    // makes an empty token.
    int32_t tokens = 0;
    char* p = work;
    while (tokens < 4) {
        while (*p == '.') p++;
        if (*p == 0) break;
        char* token = p;
        while (*p != 0 && *p != '.') p++;
        if (*p == '.') *p++ = 0;
        bytes[tokens++] = TokenByte(token);
    }
    return tokens == 4;
}

}  // namespace veltram
