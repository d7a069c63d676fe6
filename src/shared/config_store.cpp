#include "shared/config_store.h"

#include <cstdio>
#include <cstring>

#include "shared/os.h"
#include "shared/reason.h"
#include "shared/text.h"

namespace veltram {

namespace {

// One "Key=Value" line located in the file text.
struct ConfigLine {
    uint32_t Begin, End;             // the whole line, without its line feed
    uint32_t ValueBegin, ValueEnd;   // the value, blanks after '=' skipped
};

// The next line from `*pos` on that sets a key. Lines are "Key=Value" with
// blanks around '=' ignored; lines starting with '#' are comments. A value
// keeps its trailing blanks ("VMB " is not "VMB").
bool NextSetting(const char* text, uint32_t length, uint32_t* pos, ConfigLine* out,
                 uint32_t* keyBegin, uint32_t* keyEnd) {
    while (*pos < length) {
        uint32_t begin = *pos;
        uint32_t end = begin;
        while (end < length && text[end] != '\n') end++;
        *pos = end + 1;
        uint32_t lineEnd = end;
        if (lineEnd > begin && text[lineEnd - 1] == '\r') lineEnd--;
        uint32_t k = begin;
        while (k < lineEnd && IsSpaceOrTab(text[k])) k++;
        if (k == lineEnd || text[k] == '#') continue;
        uint32_t eq = k;
        while (eq < lineEnd && text[eq] != '=') eq++;
        if (eq == lineEnd) continue;
        uint32_t ke = eq;
        while (ke > k && IsSpaceOrTab(text[ke - 1])) ke--;
        uint32_t v = eq + 1;
        while (v < lineEnd && IsSpaceOrTab(text[v])) v++;
        *out = ConfigLine{begin, end, v, lineEnd};
        *keyBegin = k;
        *keyEnd = ke;
        return true;
    }
    return false;
}

// Finds the first line that sets `key`; keys compare exactly.
bool FindKey(const char* text, uint32_t length, const char* key, ConfigLine* out) {
    uint32_t keyLength = static_cast<uint32_t>(std::strlen(key));
    uint32_t pos = 0, k, ke;
    while (NextSetting(text, length, &pos, out, &k, &ke))
        if (ke - k == keyLength && std::memcmp(text + k, key, keyLength) == 0) return true;
    return false;
}

// A decimal integer with an optional sign, nothing else but trailing blanks;
// out-of-range values saturate.
bool ParseInt(const char* s, uint32_t length, int32_t* value) {
    uint32_t i = 0;
    bool negative = false;
    if (i < length && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    uint32_t digits = i;
    int64_t v = 0;
    while (i < length && s[i] >= '0' && s[i] <= '9') {
        if (v < 0x100000000LL) v = v * 10 + (s[i] - '0');
        i++;
    }
    if (i == digits) return false;
    while (i < length && IsSpaceOrTab(s[i])) i++;
    if (i != length) return false;
    if (negative) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    *value = static_cast<int32_t>(v);
    return true;
}

}  // namespace

bool ConfigStore::GetText(const char* key, char* buffer, int32_t size) {
    char text[kConfigFileMax];
    int32_t length = OsConfigRead(Os, text, sizeof text);
    ConfigLine line;
    if (length < 0 || !FindKey(text, static_cast<uint32_t>(length), key, &line)) return false;
    if (size <= 0) return true;
    uint32_t n = line.ValueEnd - line.ValueBegin;
    if (n > static_cast<uint32_t>(size) - 1) n = static_cast<uint32_t>(size) - 1;
    std::memcpy(buffer, text + line.ValueBegin, n);
    buffer[n] = 0;
    return true;
}

bool ConfigStore::KeyAt(int32_t index, char* key, int32_t size) {
    char text[kConfigFileMax];
    int32_t length = OsConfigRead(Os, text, sizeof text);
    if (length < 0 || index < 0 || size <= 0) return false;
    uint32_t pos = 0, k, ke;
    ConfigLine line;
    for (int32_t i = 0; NextSetting(text, static_cast<uint32_t>(length), &pos, &line, &k, &ke); i++) {
        if (i != index) continue;
        uint32_t n = ke - k;
        if (n > static_cast<uint32_t>(size) - 1) n = static_cast<uint32_t>(size) - 1;
        std::memcpy(key, text + k, n);
        key[n] = 0;
        return true;
    }
    return false;
}

bool ConfigStore::GetInt(const char* key, int32_t* value) {
    char text[kConfigFileMax];
    int32_t length = OsConfigRead(Os, text, sizeof text);
    ConfigLine line;
    if (length < 0 || !FindKey(text, static_cast<uint32_t>(length), key, &line)) return false;
    return ParseInt(text + line.ValueBegin, line.ValueEnd - line.ValueBegin, value);
}

int32_t ConfigStore::SetInt(const char* key, int32_t value) {
    char number[16];
    std::snprintf(number, sizeof number, "%d", value);
    return SetText(key, number);
}

int32_t ConfigStore::SetText(const char* key, const char* value) {
    char text[kConfigFileMax];
    int32_t length = OsConfigRead(Os, text, sizeof text);
    if (length == kConfigMissing) length = 0;
    if (length < 0) return VELTRAM_E_CONFIG_WRITE;   // never rewrite a file we could not read whole

    char setting[160];
    int n = std::snprintf(setting, sizeof setting, "%s=%s", key, value);
    if (n <= 0 || n >= static_cast<int>(sizeof setting)) return VELTRAM_E_CONFIG_WRITE;

    // The new file: everything before the key's line, the new line, and
    // everything after it; or the old file with the line appended.
    char out[kConfigFileMax];
    uint32_t used = 0;
    auto put = [&](const char* s, uint32_t count) {
        if (used + count > sizeof out) return false;
        std::memcpy(out + used, s, count);
        used += count;
        return true;
    };
    ConfigLine line;
    bool ok;
    uint32_t total = static_cast<uint32_t>(length);
    if (FindKey(text, total, key, &line)) {
        ok = put(text, line.Begin) && put(setting, static_cast<uint32_t>(n)) &&
             put(text + line.End, total - line.End);
    } else {
        ok = put(text, total) && (total == 0 || text[total - 1] == '\n' || put("\n", 1)) &&
             put(setting, static_cast<uint32_t>(n)) && put("\n", 1);
    }
    if (!ok) return VELTRAM_E_CONFIG_WRITE;
    return OsConfigWrite(Os, out, used) == 0 ? 0 : VELTRAM_E_CONFIG_WRITE;
}

}  // namespace veltram
