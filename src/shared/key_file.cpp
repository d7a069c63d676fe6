/*
 * Turns the text of key files and of the station's state file into fixed-size records and back.
 * Both readers cut the text at line feeds, split each line into words that point into the caller's
 * buffer, and check those words with small number, name and hex readers. They differ in
 * strictness: the key reader stops at the first bad line and returns its number, while the state
 * reader passes over what it cannot use. The writers use the same line forms, and nothing here
 * allocates memory or keeps state between calls.
 */
#include "shared/key_file.h"

#include <cstdio>
#include <cstring>

#include "shared/text.h"

namespace veltram {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = LowerAscii(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// One line's words: at most `max`, each a pointer and a length.
int32_t SplitWords(const char* p, const char* end, const char** words, int32_t* lengths,
                   int32_t max) {
    int32_t n = 0;
    while (p < end) {
        while (p < end && IsWhiteSpace(*p)) p++;
        if (p >= end) break;
        const char* start = p;
        while (p < end && !IsWhiteSpace(*p)) p++;
        // One word too many returns max + 1 without storing it, so a caller that tests for an
        // exact count refuses the line, while the words already stored stay valid.
        if (n == max) return max + 1;
        words[n] = start;
        lengths[n] = static_cast<int32_t>(p - start);
        n++;
    }
    return n;
}

bool ReadNumber(const char* word, int32_t length, uint32_t limit, uint32_t* out) {
    // Ten digits hold 4294967295, and even 9999999999 fits the 64-bit sum, so one limit test after
    // the loop is enough. Leading zeros count towards the ten.
    if (length <= 0 || length > 10) return false;
    uint64_t v = 0;
    for (int32_t i = 0; i < length; i++) {
        if (!IsDigit(word[i])) return false;
        v = v * 10 + static_cast<uint64_t>(word[i] - '0');
    }
    if (v > limit) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool ReadNumber64(const char* word, int32_t length, uint64_t* out) {
    if (length <= 0 || length > 20) return false;
    uint64_t v = 0;
    for (int32_t i = 0; i < length; i++) {
        if (!IsDigit(word[i])) return false;
        uint64_t d = static_cast<uint64_t>(word[i] - '0');
        // Tests before multiplying, so v never wraps: after 1844674407370955161 a last digit 5
        // gives the largest 64-bit value and is taken, a 6 is refused.
        if (v > (~uint64_t{0} - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

bool WordIs(const char* word, int32_t length, const char* name) {
    // Words carry no terminating zero, so the lengths are compared first; this also keeps "dat"
    // from matching "data".
    return length == static_cast<int32_t>(std::strlen(name)) && std::memcmp(word, name, length) == 0;
}

}  // namespace

bool ParseAuthMode(const char* text, uint32_t* mode) {
    // The position in this list is the mode's value ("send" gives 2), so the order must stay that
    // of AuthMode.
    static const char* const kNames[] = {"off", "accept", "send", "require"};
    for (uint32_t i = 0; i < 4; i++)
        if (std::strcmp(text, kNames[i]) == 0) {
            *mode = i;
            return true;
        }
    return false;
}

int32_t ParseKeyFile(const char* text, int32_t length, KeyFileText* out) {
    std::memset(out, 0, sizeof *out);
    const char* p = text;
    const char* end = text + (length > 0 ? length : 0);
    int32_t line = 0;
    while (p < end) {
        line++;
        const char* eol = static_cast<const char*>(std::memchr(p, '\n', end - p));
        if (!eol) eol = end;
        const char* words[4];
        int32_t lengths[4];
        int32_t n = SplitWords(p, eol, words, lengths, 3);
        const char* next = eol < end ? eol + 1 : end;
        // Comes before the word count test because a comment may have any number of words; n == 0
        // is tested first, as words[0] is then unset.
        if (n == 0 || words[0][0] == '#') {
            p = next;
            continue;
        }
        if (n != 3) return line;
        uint8_t kind = WordIs(words[0], lengths[0], "data")      ? kKeyData
                       : WordIs(words[0], lengths[0], "control") ? kKeyControl
                                                                 : 0;
        uint32_t id = 0;
        if (kind == 0 || !ReadNumber(words[1], lengths[1], 255, &id) || id == 0) return line;
        if (lengths[2] != 2 * kAuthKeyBytes) return line;
        // Ids are unique across both kinds: "control 1" after "data 1" is a bad line. Tested
        // before the full set, so a repeated id there still reports its line.
        for (int32_t i = 0; i < out->Count; i++)
            if (out->Keys[i].Id == id) return line;
        if (out->Count == kAuthKeysPerSet) return -1;
        KeyFileEntry& k = out->Keys[out->Count];
        for (int32_t i = 0; i < kAuthKeyBytes; i++) {
            int hi = HexDigit(words[2][2 * i]);
            int lo = HexDigit(words[2][2 * i + 1]);
            if (hi < 0 || lo < 0) return line;
            k.Bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
        k.Id = static_cast<uint8_t>(id);
        k.Kind = kind;
        // Counted only once all bytes are read, so after a bad line Count covers just the complete
        // keys before it.
        out->Count++;
        p = next;
    }
    return 0;
}

int32_t FormatKeyLine(char* out, int32_t size, const KeyFileEntry& key) {
    static const char kHex[] = "0123456789abcdef";
    char hex[2 * kAuthKeyBytes + 1];
    for (int32_t i = 0; i < kAuthKeyBytes; i++) {
        hex[2 * i] = kHex[key.Bytes[i] >> 4];
        hex[2 * i + 1] = kHex[key.Bytes[i] & 15];
    }
    hex[2 * kAuthKeyBytes] = 0;
    int n = std::snprintf(out, static_cast<size_t>(size), "%s %u %s\n",
                          key.Kind == kKeyControl ? "control" : "data", key.Id, hex);
    // snprintf returns the length it needed, so n >= size means the line was cut.
    return n > 0 && n < size ? n : -1;
}

void ParseStateFile(const char* text, int32_t length, StateFileText* out) {
    std::memset(out, 0, sizeof *out);
    const char* p = text;
    const char* end = text + (length > 0 ? length : 0);
    while (p < end) {
        const char* eol = static_cast<const char*>(std::memchr(p, '\n', end - p));
        if (!eol) eol = end;
        const char* words[5];
        int32_t lengths[5];
        int32_t n = SplitWords(p, eol, words, lengths, 4);
        uint32_t a = 0, b = 0;
        uint64_t c = 0;
        if (n == 2 && WordIs(words[0], lengths[0], "run") &&
            ReadNumber(words[1], lengths[1], 0xFFFFFFFFu, &a))
            out->Run = a;
        if (n == 3 && WordIs(words[0], lengths[0], "heard") &&
            ReadNumber(words[1], lengths[1], 127, &a) &&
            ReadNumber(words[2], lengths[2], 0xFFFFFFFFu, &b))
            out->Heard[a] = b;
        // The limit of 127 keeps the node inside the arrays, and run 0 is refused because it marks
        // an empty slot. Run and counter are stored together only when every word is good; a later
        // line for the same node replaces both.
        if (n == 4 && WordIs(words[0], lengths[0], "taken") &&
            ReadNumber(words[1], lengths[1], 127, &a) &&
            ReadNumber(words[2], lengths[2], 0xFFFFFFFFu, &b) && b != 0 &&
            ReadNumber64(words[3], lengths[3], &c)) {
            out->TakenRun[a] = b;
            out->Taken[a] = c;
        }
        p = eol < end ? eol + 1 : end;
    }
}

int32_t FormatStateFile(char* out, int32_t size, const StateFileText& state) {
    int32_t used = std::snprintf(out, static_cast<size_t>(size),
                                 "# written by the station: its run, the newest run of each source, and\n"
                                 "# the highest counter it took of that run at its last stop\n"
                                 "run %u\n",
                                 state.Run);
    if (used <= 0 || used >= size) return -1;
    for (int32_t node = 0; node < 128; node++) {
        if (state.Heard[node] == 0) continue;
        int n = std::snprintf(out + used, static_cast<size_t>(size - used), "heard %d %u\n", node,
                              state.Heard[node]);
        // Stopping here keeps used below size, so the space passed to the next snprintf stays
        // positive. On -1 the buffer holds a partial text.
        if (n <= 0 || n >= size - used) return -1;
        used += n;
    }
    for (int32_t node = 0; node < 128; node++) {
        if (state.TakenRun[node] == 0) continue;
        int n = std::snprintf(out + used, static_cast<size_t>(size - used), "taken %d %u %llu\n",
                              node, state.TakenRun[node],
                              static_cast<unsigned long long>(state.Taken[node]));
        if (n <= 0 || n >= size - used) return -1;
        used += n;
    }
    return used;
}

}  // namespace veltram
