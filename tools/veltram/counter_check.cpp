/*
 * Accounts for numbered entries per source in constant memory. CounterOf takes the number out of a
 * payload, CounterNote files it under its source, and the report works out the missing count from
 * the first, the highest and the distinct numbers. A ring of bits remembers which numbers near the
 * highest have come. A book must be all zero before its first number, which CounterClear sees to.
 */
#include "counter_check.h"

#include <cstring>

namespace {

// Numbers kCounterWindow apart share a bit (3 and 4099 both use bit 3), so the answer holds only
// for n within the window below the highest.
bool Bit(const CounterStream& s, uint32_t n) {
    uint32_t i = n % kCounterWindow;
    return (s.seen[i / 8] >> (i % 8)) & 1;
}

void SetBit(CounterStream* s, uint32_t n) {
    uint32_t i = n % kCounterWindow;
    s->seen[i / 8] = static_cast<uint8_t>(s->seen[i / 8] | (1u << (i % 8)));
}

void ClearBit(CounterStream* s, uint32_t n) {
    uint32_t i = n % kCounterWindow;
    s->seen[i / 8] = static_cast<uint8_t>(s->seen[i / 8] & ~(1u << (i % 8)));
}

}  // namespace

void CounterClear(CounterBook* book) { std::memset(book, 0, sizeof *book); }

void CounterNote(CounterBook* book, unsigned source, uint32_t n) {
    if (source >= 128) return;
    CounterStream& s = book->sources[source];
    ++s.received;
    if (!s.any) {
        s.any = true;
        s.first = s.highest = n;
        SetBit(&s, n);
        s.distinct = 1;
        return;
    }
    // Bits passed over still belong to numbers one window earlier. Going from 10 to 13 clears 11
    // and 12 and sets 13; a jump of a whole window or more makes every bit stale.
    if (n > s.highest) {
        // The window moves up: the numbers it passes over are not seen yet.
        if (n - s.highest >= kCounterWindow)
            std::memset(s.seen, 0, sizeof s.seen);
        else
            for (uint32_t k = s.highest + 1; k != n; ++k) ClearBit(&s, k);
        SetBit(&s, n);
        s.highest = n;
        ++s.distinct;
        return;
    }
    // n is not above the highest here, so the subtraction cannot wrap.
    if (s.highest - n < kCounterWindow && Bit(s, n)) {
        ++s.repeated;
        return;
    }
    // New, but after a higher number: late.
    ++s.reordered;
    ++s.distinct;
    // Beyond the window the bit belongs to a newer number, and setting it would make that one look
    // seen.
    if (s.highest - n < kCounterWindow) SetBit(&s, n);
    // After 5 and 7, a late 3 widens the span to 5 with 3 distinct numbers, leaving 4 and 6
    // missing.
    if (n < s.first) s.first = n;
}

bool CounterOf(const uint8_t* data, unsigned length, uint32_t* n) {
    // Text form: printable bytes, a zero last, the digits right before it.
    if (length >= 2 && data[length - 1] == 0) {
        unsigned end = length - 1, begin = end;
        bool printable = true;
        for (unsigned i = 0; i < end; ++i)
            if (data[i] < 0x20 || data[i] >= 0x7f) printable = false;
        while (begin > 0 && data[begin - 1] >= '0' && data[begin - 1] <= '9') --begin;
        // The printable test keeps binary numbers out of this form: the bytes 31 00 00 00 (hex)
        // end in a zero too, but read as 49 below. Ten digits can still exceed 32 bits, hence the
        // test of v.
        if (printable && begin < end && end - begin <= 10 && (begin == 0 || data[begin - 1] == ' ')) {
            uint64_t v = 0;
            for (unsigned i = begin; i < end; ++i) v = v * 10 + (data[i] - '0');
            if (v <= 0xFFFFFFFFull) {
                *n = static_cast<uint32_t>(v);
                return true;
            }
        }
    }
    if (length < 4) return false;
    *n = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
         (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
    return true;
}

uint64_t CounterMissing(const CounterStream& s) {
    // 64 bits, since the span can reach 2^32. A repeat older than the window counts as distinct
    // again, so distinct may exceed the span; the result is then 0.
    uint64_t span = static_cast<uint64_t>(s.highest) - s.first + 1;
    return span > s.distinct ? span - s.distinct : 0;
}

void PrintCounterReport(FILE* out, const CounterBook& book, bool json) {
    bool any = false;
    for (unsigned src = 0; src < 128; ++src) {
        if (!book.sources[src].any) continue;
        any = true;
        PrintCounterLine(out, src, book.sources[src], json);
    }
    // Only people get this line; with `json` an empty book prints nothing.
    if (!any && !json) std::fprintf(out, "counter  no numbered entry arrived\n");
}

void PrintCounterLine(FILE* out, unsigned src, const CounterStream& s, bool json) {
    // One set of fields for scripts or for people; both formats stay
    // literals, so the compiler checks them against the fields.
    std::fprintf(out,
                 json ? "{\"event\":\"counter\",\"source\":%u,\"received\":%llu,\"first\":%lu,"
                        "\"last\":%lu,\"missing\":%llu,\"repeated\":%llu,\"reordered\":%llu}\n"
                      : "counter  from %3u  received %8llu  numbers %lu to %lu  missing %llu  "
                        "repeated %llu  reordered %llu\n",
                 src, static_cast<unsigned long long>(s.received),
                 static_cast<unsigned long>(s.first), static_cast<unsigned long>(s.highest),
                 static_cast<unsigned long long>(CounterMissing(s)),
                 static_cast<unsigned long long>(s.repeated),
                 static_cast<unsigned long long>(s.reordered));
}
