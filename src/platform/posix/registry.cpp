// The registry stand-in: the keys and values that the host
// auto-configuration reads and writes on Windows, kept in one text file
// (VELTRAM_REGISTRY, by default /var/lib/veltram/registry). Its form:
//
//   ; comment (or #)
//   [SYSTEM\CurrentControlSet\Services\NE20001\Parameters]
//   "InterruptNumber"=dword:0000000a
//   [SYSTEM\CurrentControlSet\Services\NE20001\Parameters\Tcpip]
//   "IPAddress"=multi_sz:"198.51.100.12","0.0.0.0"
//   [SYSTEM\CurrentControlSet\Control\ComputerName\ComputerName]
//   "ComputerName"="VMB12"
//
// Key paths are under HKEY_LOCAL_MACHINE (a leading "HKEY_LOCAL_MACHINE\"
// is allowed) and, like value names, compare without regard to case.
// Texts use \\ and \" for a backslash and a quote. A value that none of
// these forms can carry exactly is written as hex(TYPE):41,42,00 (TYPE in
// decimal; "hex:" alone is REG_BINARY). A key exists when it has a section
// or is the parent of one. Every write replaces the whole file atomically.
//
// Windows has no restart to offer here: the library cannot restart Linux.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/posix/posix_platform.h"

namespace veltram {
namespace posix {

namespace {

constexpr const char* kDefaultRegistryPath = "/var/lib/veltram/registry";
constexpr uint32_t kRegistryFileMax = 65536;
constexpr uint32_t kValueMax = 4096;
constexpr int kOpenKeys = 16;
constexpr size_t kPathMax = 256;
constexpr uint32_t kRegBinary = 3;

// Windows error codes the callers see.
constexpr int32_t kErrorFileNotFound = 2;
constexpr int32_t kErrorAccessDenied = 5;
constexpr int32_t kErrorInvalidHandle = 6;
constexpr int32_t kErrorMoreData = 234;
constexpr int32_t kErrorCannotWrite = 1013;   // ERROR_CANTWRITE

struct OpenKey {
    int InUse;
    int32_t Access;
    char Path[kPathMax];
};

OpenKey g_keys[kOpenKeys] = {};
pthread_mutex_t g_keyLock = PTHREAD_MUTEX_INITIALIZER;

const char* RegistryPath() {
    const char* path = getenv("VELTRAM_REGISTRY");
    return path && path[0] ? path : kDefaultRegistryPath;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameText(const char* a, size_t an, const char* b, size_t bn) {
    if (an != bn) return false;
    for (size_t i = 0; i < an; i++)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// The path without a hive prefix and without backslashes at either end.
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
    if (n >= kPathMax) return false;
    memcpy(out, path, n);
    out[n] = 0;
    return true;
}

// The registry file, read whole. False when it is missing, unreadable or
// larger than the stand-in keeps.
struct RegistryText {
    char Text[kRegistryFileMax];
    uint32_t Length;
};

// One file buffer for all readers and writers of this process.
RegistryText g_file;
char g_out[kRegistryFileMax];
pthread_mutex_t g_fileLock = PTHREAD_MUTEX_INITIALIZER;

bool ReadRegistry(RegistryText* r) {
    FILE* f = fopen(RegistryPath(), "rbe");
    if (!f) return false;
    size_t n = fread(r->Text, 1, sizeof r->Text, f);
    bool whole = n < sizeof r->Text && !ferror(f);
    fclose(f);
    r->Length = static_cast<uint32_t>(n);
    return whole;
}

struct Line {
    uint32_t Begin, End, Next;   // text without the line feed; start of the next line
};

bool NextLine(const RegistryText& r, uint32_t pos, Line* line) {
    if (pos >= r.Length) return false;
    uint32_t end = pos;
    while (end < r.Length && r.Text[end] != '\n') end++;
    line->Begin = pos;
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
    if (e - b < 2 || r.Text[b] != '[' || r.Text[e - 1] != ']') return false;
    char raw[kPathMax];
    if (e - b - 2 >= kPathMax) return false;
    memcpy(raw, r.Text + b + 1, e - b - 2);
    raw[e - b - 2] = 0;
    return NormalizePath(raw, path);
}

// Reads a quoted text at `pos` (at the opening quote) into `out`; the
// position after the closing quote, or 0 when it is not a quoted text.
uint32_t ReadQuoted(const char* text, uint32_t pos, uint32_t end, char* out, uint32_t capacity,
                    uint32_t* length) {
    if (pos >= end || text[pos] != '"') return 0;
    uint32_t n = 0;
    for (uint32_t i = pos + 1; i < end; i++) {
        char c = text[i];
        if (c == '"') {
            *length = n;
            return i + 1;
        }
        if (c == '\\') {
            if (++i >= end) return 0;
            c = text[i];
        }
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
    if (b < e && r.Text[b] == '@') {
        *nameLength = 0;
        after = b + 1;
    } else {
        after = ReadQuoted(r.Text, b, e, name, kPathMax - 1, nameLength);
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
            if (d < 0 || digits >= 8) return false;
            v = v << 4 | static_cast<uint32_t>(d);
        }
        if (digits == 0) return false;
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
    if (type == kRegSz && size >= 1 && data[size - 1] == 0 && Printable(data, size - 1))
        return PutQuoted(out, capacity, used, reinterpret_cast<const char*>(data), size - 1);
    if (type == kRegDword && size == 4) {
        char text[20];
        uint32_t v = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
        snprintf(text, sizeof text, "dword:%08x", v);
        return PutText(out, capacity, used, text);
    }
    if (type == kRegMultiSz && size >= 2 && data[size - 1] == 0 && data[size - 2] == 0) {
        // Non-empty strings, each with its zero, then the closing zero.
        bool plain = size > 2;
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
        snprintf(byte, sizeof byte, i ? ",%02x" : "%02x", data[i]);
        if (!PutText(out, capacity, used, byte)) return false;
    }
    return true;
}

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

// Finds value `name` of key `path`: the line that holds it, or, when the
// key has no such value, where a new line for it goes (`found` false).
// False when the key has no section.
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
    return anyKey;
}

OpenKey* KeyOf(RegKey key) {
    if (key < 1 || key > kOpenKeys || !g_keys[key - 1].InUse) return nullptr;
    return &g_keys[key - 1];
}

// Copies the path of an open key; false for a handle that is not open.
bool PathOf(RegKey key, char (&path)[kPathMax], int32_t* access) {
    pthread_mutex_lock(&g_keyLock);
    OpenKey* k = KeyOf(key);
    if (k) {
        memcpy(path, k->Path, kPathMax);
        *access = k->Access;
    }
    pthread_mutex_unlock(&g_keyLock);
    return k != nullptr;
}

// Whether this process may replace the registry file.
bool Writable() {
    const char* path = RegistryPath();
    char dir[kPathMax * 4];
    ParentFolder(path, dir, sizeof dir);
    return access(path, W_OK) == 0 && access(dir, W_OK | X_OK) == 0;
}

}  // namespace

int32_t WindowsFamily(Platform*) { return kFamilyNt; }

RegKey RegOpen(Platform*, const char* path, int32_t access) {
    char normal[kPathMax];
    if (!path || !NormalizePath(path, normal)) return 0;
    pthread_mutex_lock(&g_fileLock);
    bool exists = ReadRegistry(&g_file) && KeyExists(g_file, normal);
    pthread_mutex_unlock(&g_fileLock);
    if (!exists) return 0;
    // Full access needs the right to change the registry, as on Windows.
    if (access == kKeyAllAccess && !Writable()) return 0;

    pthread_mutex_lock(&g_keyLock);
    RegKey handle = 0;
    for (int i = 0; i < kOpenKeys && handle == 0; i++)
        if (!g_keys[i].InUse) {
            g_keys[i].InUse = 1;
            g_keys[i].Access = access;
            memcpy(g_keys[i].Path, normal, kPathMax);
            handle = i + 1;
        }
    pthread_mutex_unlock(&g_keyLock);
    return handle;
}

int32_t RegQuery(Platform*, RegKey key, const char* name, uint8_t* buffer, uint32_t* size,
                 uint32_t* type) {
    char path[kPathMax];
    int32_t access;
    if (!PathOf(key, path, &access)) return kErrorInvalidHandle;
    pthread_mutex_lock(&g_fileLock);
    const RegistryText& r = g_file;
    int32_t result = kErrorFileNotFound;
    Line at;
    bool found = false;
    if (ReadRegistry(&g_file) && FindValue(r, path, name ? name : "", &at, &found) && found) {
        char valueName[kPathMax];
        uint32_t nameLength, dataBegin;
        uint8_t data[kValueMax];
        uint32_t length, valueType;
        if (ValueOf(r, at, valueName, &nameLength, &dataBegin) &&
            DecodeData(r.Text, dataBegin, at.End, data, &length, &valueType)) {
            if (type) *type = valueType;
            if (!buffer || !size || *size < length) {
                result = buffer ? kErrorMoreData : 0;
            } else {
                memcpy(buffer, data, length);
                result = 0;
            }
            if (size) *size = length;
        }
    }
    pthread_mutex_unlock(&g_fileLock);
    return result;
}

int32_t RegSet(Platform*, RegKey key, const char* name, uint32_t type, const uint8_t* data,
               uint32_t size) {
    char path[kPathMax];
    int32_t access;
    if (!PathOf(key, path, &access)) return kErrorInvalidHandle;
    if (access != kKeyAllAccess) return kErrorAccessDenied;
    if (!name || size > kValueMax || (size > 0 && !data)) return kErrorCannotWrite;

    pthread_mutex_lock(&g_fileLock);
    const RegistryText& r = g_file;
    char* out = g_out;
    int32_t result = kErrorCannotWrite;
    Line at;
    bool found = false;
    if (ReadRegistry(&g_file) && FindValue(r, path, name, &at, &found)) {
        // Everything before the value's line, the new line, everything after.
        memcpy(out, r.Text, at.Begin);
        uint32_t used = at.Begin;
        bool ok = true;
        // A new line after a last line without its line feed.
        if (!found && used > 0 && out[used - 1] != '\n') ok = PutText(out, sizeof g_out, &used, "\n");
        ok = ok && (name[0] ? PutQuoted(out, sizeof g_out, &used, name, static_cast<uint32_t>(strlen(name)))
                            : PutText(out, sizeof g_out, &used, "@"));
        ok = ok && PutText(out, sizeof g_out, &used, "=") &&
             EncodeData(type, data, size, out, sizeof g_out, &used) && PutText(out, sizeof g_out, &used, "\n");
        uint32_t rest = found ? at.Next : at.Begin;
        if (ok && used + (r.Length - rest) <= sizeof g_out) {
            memcpy(out + used, r.Text + rest, r.Length - rest);
            used += r.Length - rest;
            if (ReplaceFile(RegistryPath(), out, used) == 0) result = 0;
        }
    }
    pthread_mutex_unlock(&g_fileLock);
    return result;
}

void RegClose(Platform*, RegKey key) {
    pthread_mutex_lock(&g_keyLock);
    if (OpenKey* k = KeyOf(key)) k->InUse = 0;
    pthread_mutex_unlock(&g_keyLock);
}

int32_t StartRestart(Platform*, const char*, uint32_t) { return 0; }

}  // namespace posix
}  // namespace veltram
