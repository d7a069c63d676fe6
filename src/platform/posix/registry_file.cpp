/*
 * Reads and edits the registry text in place, without building a tree of keys: each call scans the
 * lines from the start and keeps nothing between calls. FindValue yields a Line of byte offsets,
 * which DecodeValue turns into bytes, or which TextWithValue uses as the cut where it splices in a
 * new value line. Those offsets hold only for the text they came from, so the same unchanged
 * RegistryText must go to both calls. The encoder and the decoder mirror each other: a change to
 * one text form needs the matching change in the other.
 */
#include "platform/posix/registry_file.h"

#include <cstdio>
#include <cstring>

#include "platform.h"

namespace veltram {
namespace posix {

namespace {

constexpr uint32_t kRegBinary = 3;

// Folds ASCII letters only, whatever the locale; bytes of 0x80 and above compare exactly.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameText(const char* a, size_t an, const char* b, size_t bn) {
    if (an != bn) return false;
    for (size_t i = 0; i < an; i++)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// Steps through the text: callers start at 0 and pass line.Next back in until this returns false.
// For "a\r\n" at 0, Begin is 0, End is 1 and Next is 3. A last line without a line feed has Next
// equal to Length, which ends the scan.
bool NextLine(const RegistryText& r, uint32_t pos, Line* line) {
    if (pos >= r.Length) return false;
    uint32_t end = pos;
    while (end < r.Length && r.Text[end] != '\n') end++;
    line->Begin = pos;
    // Next is taken before the carriage return is dropped, so it still points past the whole line
    // ending.
    line->Next = end < r.Length ? end + 1 : end;
    if (end > pos && r.Text[end - 1] == '\r') end--;
    line->End = end;
    return true;
}

void TrimBlanks(const char* text, uint32_t* begin, uint32_t* end) {
    while (*begin < *end && (text[*begin] == ' ' || text[*begin] == '\t')) (*begin)++;
    while (*end > *begin && (text[*end - 1] == ' ' || text[*end - 1] == '\t')) (*end)--;
}

// A "[path]" line: the path, normalised. False for any other line.
bool SectionOf(const RegistryText& r, const Line& line, char (&path)[kPathMax]) {
    uint32_t b = line.Begin, e = line.End;
    TrimBlanks(r.Text, &b, &e);
    // The length test comes first, so that a lone "[" cannot serve as both brackets.
    if (e - b < 2 || r.Text[b] != '[' || r.Text[e - 1] != ']') return false;
    char raw[kPathMax];
    // Leaves room for the closing zero: a path of 255 characters fits, one of 256 makes the line
    // no section.
    if (e - b - 2 >= kPathMax) return false;
    memcpy(raw, r.Text + b + 1, e - b - 2);
    raw[e - b - 2] = 0;
    return NormalizePath(raw, path);
}

// Reads a quoted text at `pos` (at the opening quote) into `out`; the
// position after the closing quote, or 0 when it is not a quoted text.
uint32_t ReadQuoted(const char* text, uint32_t pos, uint32_t end, char* out, uint32_t capacity,
                    uint32_t* length) {
    // 0 can stand for failure because a quoted text ends at `pos` + 2 at the earliest.
    if (pos >= end || text[pos] != '"') return 0;
    uint32_t n = 0;
    for (uint32_t i = pos + 1; i < end; i++) {
        char c = text[i];
        if (c == '"') {
            *length = n;
            return i + 1;
        }
        // The character after a backslash is taken literally, so \" does not close the text and \n
        // is just the letter n.
        if (c == '\\') {
            if (++i >= end) return 0;
            c = text[i];
        }
        // Capacity counts characters after unescaping. No closing zero is written; a caller that
        // needs one keeps a byte back for it.
        if (n >= capacity) return 0;
        out[n++] = c;
    }
    return 0;
}

// A value line: its name and where its data begins (after '='). False for
// a line that is not one.
bool ValueOf(const RegistryText& r, const Line& line, char (&name)[kPathMax], uint32_t* nameLength,
             uint32_t* dataBegin) {
    uint32_t b = line.Begin, e = line.End;
    TrimBlanks(r.Text, &b, &e);
    uint32_t after;
    // "@" is the value with the empty name. A quoted empty name gives length 0 too, so both match
    // a lookup of "".
    if (b < e && r.Text[b] == '@') {
        *nameLength = 0;
        after = b + 1;
    } else {
        after = ReadQuoted(r.Text, b, e, name, kPathMax - 1, nameLength);
        // Comment and blank lines leave here, since they start with neither "@" nor a quote.
        if (after == 0) return false;
    }
    while (after < e && (r.Text[after] == ' ' || r.Text[after] == '\t')) after++;
    if (after >= e || r.Text[after] != '=') return false;
    after++;
    while (after < e && (r.Text[after] == ' ' || r.Text[after] == '\t')) after++;
    *dataBegin = after;
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = Lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool StartsWith(const char* text, uint32_t pos, uint32_t end, const char* prefix) {
    size_t n = strlen(prefix);
    // The subtraction is unsigned, so `pos` must not be past `end`.
    return end - pos >= n && SameText(text + pos, n, prefix, n);
}

// Decodes a value's data text into its bytes and type.
bool DecodeData(const char* text, uint32_t pos, uint32_t end, uint8_t* out, uint32_t* size,
                uint32_t* type) {
    uint32_t n = 0;
    if (pos < end && text[pos] == '"') {
        uint32_t length;
        uint32_t after = ReadQuoted(text, pos, end, reinterpret_cast<char*>(out), kValueMax - 1, &length);
        if (after == 0) return false;
        // The read was limited to kValueMax - 1, so this zero still fits. The zero counts in the
        // size: "VMB12" gives 6 bytes.
        out[length] = 0;
        *size = length + 1;
        *type = kRegSz;
        return true;
    }
    if (StartsWith(text, pos, end, "dword:")) {
        uint32_t v = 0;
        int digits = 0;
        for (uint32_t i = pos + 6; i < end; i++, digits++) {
            int d = HexDigit(text[i]);
            // Stopping at eight digits keeps the shift from losing high bits.
            if (d < 0 || digits >= 8) return false;
            v = v << 4 | static_cast<uint32_t>(d);
        }
        if (digits == 0) return false;
        // Lowest byte first, on a host of any byte order: dword:0000000a gives 0a 00 00 00.
        for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(v >> (8 * i));
        *size = 4;
        *type = kRegDword;
        return true;
    }
    if (StartsWith(text, pos, end, "multi_sz:")) {
        uint32_t i = pos + 9;
        while (i < end) {
            uint32_t length;
            if (n + 2 > kValueMax) return false;
            // Two bytes stay reserved, for this string's zero and the closing zero of the list.
            // "a","b" becomes 61 00 62 00 00, size 5.
            uint32_t after = ReadQuoted(text, i, end, reinterpret_cast<char*>(out + n), kValueMax - n - 2, &length);
            if (after == 0) return false;
            n += length;
            out[n++] = 0;
            i = after;
            while (i < end && (text[i] == ' ' || text[i] == '\t')) i++;
            if (i < end && text[i] != ',') return false;
            if (i < end) i++;
            while (i < end && (text[i] == ' ' || text[i] == '\t')) i++;
        }
        // An empty list still gets two zeros, the form EncodeData looks for at the end of the
        // data.
        if (n == 0) out[n++] = 0;
        out[n++] = 0;
        *size = n;
        *type = kRegMultiSz;
        return true;
    }
    uint32_t i;
    if (StartsWith(text, pos, end, "hex:")) {
        *type = kRegBinary;
        i = pos + 4;
    } else if (StartsWith(text, pos, end, "hex(")) {
        uint32_t t = 0, digits = 0;
        i = pos + 4;
        // Nine decimal digits at most, so `t` cannot overflow 32 bits.
        while (i < end && text[i] >= '0' && text[i] <= '9' && digits < 9) {
            t = t * 10 + static_cast<uint32_t>(text[i++] - '0');
            digits++;
        }
        if (digits == 0 || i + 1 >= end || text[i] != ')' || text[i + 1] != ':') return false;
        *type = t;
        i += 2;
    } else {
        return false;
    }
    // Commas and blanks between byte pairs are skipped, but the two digits of a pair must stand
    // together. No pairs at all is a valid value of size 0.
    while (i < end) {
        while (i < end && (text[i] == ' ' || text[i] == '\t' || text[i] == ',')) i++;
        if (i >= end) break;
        if (i + 1 >= end) return false;
        int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0 || n >= kValueMax) return false;
        out[n++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    *size = n;
    return true;
}

// Appends a quoted text; false when `out` is full.
bool PutQuoted(char* out, uint32_t capacity, uint32_t* used, const char* text, uint32_t length) {
    if (*used + 1 > capacity) return false;
    out[(*used)++] = '"';
    for (uint32_t i = 0; i < length; i++) {
        char c = text[i];
        // Escapes the two characters that ReadQuoted treats specially; each takes two bytes of
        // `out`.
        if (c == '"' || c == '\\') {
            if (*used + 1 > capacity) return false;
            out[(*used)++] = '\\';
        }
        if (*used + 1 > capacity) return false;
        out[(*used)++] = c;
    }
    if (*used + 1 > capacity) return false;
    out[(*used)++] = '"';
    return true;
}

// Control bytes would break a one-line quoted text: a line feed would end the value's line. Bytes
// of 0x80 and above pass and are written as they are.
bool Printable(const uint8_t* data, uint32_t length) {
    for (uint32_t i = 0; i < length; i++)
        if (data[i] < 0x20 || data[i] == 0x7F) return false;
    return true;
}

bool PutText(char* out, uint32_t capacity, uint32_t* used, const char* text) {
    size_t n = strlen(text);
    if (*used + n > capacity) return false;
    memcpy(out + *used, text, n);
    *used += static_cast<uint32_t>(n);
    return true;
}

// The data text of a value, in the plainest form that gives back exactly
// the same bytes.
bool EncodeData(uint32_t type, const uint8_t* data, uint32_t size, char* out, uint32_t capacity,
                uint32_t* used) {
    // Text without its closing zero, or with a zero inside, falls through to hex, because a quoted
    // text reads back with exactly one zero, at its end.
    if (type == kRegSz && size >= 1 && data[size - 1] == 0 && Printable(data, size - 1))
        return PutQuoted(out, capacity, used, reinterpret_cast<const char*>(data), size - 1);
    if (type == kRegDword && size == 4) {
        char text[20];
        // The top byte is widened first, as shifting it by 24 in a signed int could overflow.
        uint32_t v = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
        snprintf(text, sizeof text, "dword:%08x", v);
        return PutText(out, capacity, used, text);
    }
    if (type == kRegMultiSz && size >= 2 && data[size - 1] == 0 && data[size - 2] == 0) {
        // Non-empty strings, each with its zero, then the closing zero.
        bool plain = size > 2;
        // The last byte, the closing zero, is left out of the scan. 61 00 62 00 00 passes; 61 00
        // 00 00 holds an empty string and goes to hex.
        for (uint32_t i = 0, start = 0; plain && i + 1 < size; i++)
            if (data[i] == 0) {
                plain = i > start && Printable(data + start, i - start);
                start = i + 1;
            }
        if (plain) {
            if (!PutText(out, capacity, used, "multi_sz:")) return false;
            for (uint32_t start = 0; start + 1 < size;) {
                uint32_t end = start;
                while (data[end] != 0) end++;
                if (start > 0 && !PutText(out, capacity, used, ",")) return false;
                if (!PutQuoted(out, capacity, used, reinterpret_cast<const char*>(data + start), end - start))
                    return false;
                start = end + 1;
            }
            return true;
        }
    }
    char prefix[24];
    snprintf(prefix, sizeof prefix, "hex(%u):", type);
    if (!PutText(out, capacity, used, prefix)) return false;
    for (uint32_t i = 0; i < size; i++) {
        char byte[4];
        // The comma goes before each byte but the first, so 41 42 00 gives 41,42,00.
        snprintf(byte, sizeof byte, i ? ",%02x" : "%02x", data[i]);
        if (!PutText(out, capacity, used, byte)) return false;
    }
    return true;
}

}  // namespace

bool NormalizePath(const char* path, char (&out)[kPathMax]) {
    static const char* const kHives[] = {"HKEY_LOCAL_MACHINE\\", "HKLM\\"};
    for (const char* hive : kHives) {
        size_t n = strlen(hive);
        if (strlen(path) >= n && SameText(path, n, hive, n)) {
            path += n;
            break;
        }
    }
    while (*path == '\\') path++;
    size_t n = strlen(path);
    while (n > 0 && path[n - 1] == '\\') n--;
    // Refused rather than cut short, since a shortened path could name another key.
    if (n >= kPathMax) return false;
    memcpy(out, path, n);
    out[n] = 0;
    return true;
}

// Path A\B exists through a section A\B\C but not through A\BC, as the character after the match
// must be a backslash. The empty path, the root, exists once there is any section.
bool KeyExists(const RegistryText& r, const char* path) {
    size_t n = strlen(path);
    Line line;
    for (uint32_t pos = 0; NextLine(r, pos, &line); pos = line.Next) {
        char section[kPathMax];
        if (!SectionOf(r, line, section)) continue;
        size_t s = strlen(section);
        if (SameText(section, s, path, n)) return true;
        // A parent of a section's key exists as well.
        if (n == 0 || (s > n && section[n] == '\\' && SameText(section, n, path, n))) return true;
    }
    return false;
}

// A key may have several sections, and all are searched; the first line with the name wins.
// Without a match, `at` is an empty range after the key's last value line, or right below its
// first header if it has no values.
bool FindValue(const RegistryText& r, const char* path, const char* name, Line* at, bool* found) {
    size_t pathLength = strlen(path), nameLength = strlen(name);
    bool inKey = false, anyKey = false;
    Line line;
    for (uint32_t pos = 0; NextLine(r, pos, &line); pos = line.Next) {
        char section[kPathMax];
        if (SectionOf(r, line, section)) {
            inKey = SameText(section, strlen(section), path, pathLength);
            if (inKey && !anyKey) {
                anyKey = true;
                *at = Line{line.Next, line.Next, line.Next};
            }
            continue;
        }
        if (!inKey) continue;
        char valueName[kPathMax];
        uint32_t valueNameLength, dataBegin;
        if (ValueOf(r, line, valueName, &valueNameLength, &dataBegin)) {
            if (SameText(valueName, valueNameLength, name, nameLength)) {
                *at = line;
                *found = true;
                return true;
            }
            // New values go after the key's last value.
            if (at->Begin <= line.Begin) *at = Line{line.Next, line.Next, line.Next};
        }
    }
    *found = false;
    // A key that exists only as the parent of a section gives false here, though KeyExists gives
    // true.
    return anyKey;
}

bool DecodeValue(const RegistryText& r, const Line& at, uint8_t* data, uint32_t* size, uint32_t* type) {
    char name[kPathMax];
    uint32_t nameLength, dataBegin;
    return ValueOf(r, at, name, &nameLength, &dataBegin) &&
           DecodeData(r.Text, dataBegin, at.End, data, size, type);
}

bool TextWithValue(const RegistryText& r, const Line& at, bool found, const char* name, uint32_t type,
                   const uint8_t* data, uint32_t size, char* out, uint32_t capacity, uint32_t* used) {
    // Everything before the value's line, the new line, everything after.
    memcpy(out, r.Text, at.Begin);
    *used = at.Begin;
    // From here `ok` carries the first failure along, and the later steps are then skipped.
    bool ok = true;
    // A new line after a last line without its line feed.
    if (!found && *used > 0 && out[*used - 1] != '\n') ok = PutText(out, capacity, used, "\n");
    ok = ok && (name[0] ? PutQuoted(out, capacity, used, name, static_cast<uint32_t>(strlen(name)))
                        : PutText(out, capacity, used, "@"));
    ok = ok && PutText(out, capacity, used, "=") && EncodeData(type, data, size, out, capacity, used) &&
         PutText(out, capacity, used, "\n");
    // A found value's old line is skipped, which replaces it; otherwise the tail resumes at the
    // insertion point and nothing is lost.
    uint32_t rest = found ? at.Next : at.Begin;
    if (!ok || *used + (r.Length - rest) > capacity) return false;
    memcpy(out + *used, r.Text + rest, r.Length - rest);
    *used += r.Length - rest;
    return true;
}

}  // namespace posix
}  // namespace veltram
