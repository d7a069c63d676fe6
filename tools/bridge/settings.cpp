/*
 * Fills a Settings record from text: the broker address, the allow list and the settings file, and
 * checks send topics by the same rules. DefaultSettings comes first, because its zeros and empty
 * strings mean "not set" to the later steps. ReadSettingsFile checks the file and hands its bytes
 * to ReadSettingsText, which cuts them into lines; ReadLine finds the key and SetKey stores the
 * value. CompleteSettings comes last and fills only what is still unset. The numbers read here all
 * pass through CanonicalDecimal, so each has one accepted spelling.
 */
#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "veltram.h"

namespace {

const unsigned kLargestDest = 127;

bool Blank(char c) { return c == ' ' || c == '\t'; }

// [begin, end) without blanks at either side.
void Strip(const char** begin, const char** end) {
    while (*begin < *end && Blank(**begin)) ++*begin;
    while (*end > *begin && (Blank((*end)[-1]) || (*end)[-1] == '\r')) --*end;
}

// Lengths are compared first, so neither "buf" nor "buffers" matches "buffer". The text needs no
// terminator, and case counts.
bool Same(const char* begin, const char* end, const char* word) {
    size_t n = std::strlen(word);
    return static_cast<size_t>(end - begin) == n && std::memcmp(begin, word, n) == 0;
}

// A destination: "all" or a node 1..127 (no station hosts node 0).
bool ParseDest(const char* text, size_t n, uint16_t* dest) {
    if (n == 3 && std::memcmp(text, "all", 3) == 0) {
        *dest = VELTRAM_BROADCAST;
        return true;
    }
    // Node 0 passes the range check of CanonicalDecimal, so it is refused separately. *dest is
    // written only on success.
    unsigned long d;
    if (!CanonicalDecimal(text, n, kLargestDest, &d) || d == 0) return false;
    *dest = static_cast<uint16_t>(d);
    return true;
}

// A text key is stored by its offset in Settings; room is the array's full size, so a value may
// have at most room - 1 characters.
struct TextKey {
    const char* key;
    size_t offset, room;
};
const TextKey kTextKeys[] = {
    {"ca_file", offsetof(Settings, caFile), sizeof(Settings::caFile)},
    {"cert_file", offsetof(Settings, certFile), sizeof(Settings::certFile)},
    {"key_file", offsetof(Settings, keyFile), sizeof(Settings::keyFile)},
    {"username", offsetof(Settings, username), sizeof(Settings::username)},
    {"password", offsetof(Settings, password), sizeof(Settings::password)},
    {"client_id", offsetof(Settings, clientId), sizeof(Settings::clientId)},
    {"state_file", offsetof(Settings, stateFile), sizeof(Settings::stateFile)},
};
struct NumberKey {
    const char* key;
    unsigned long low, high;
    const char* range;
};
const NumberKey kNumberKeys[] = {
    {"buffer", 16, 1000000, "buffer is 16 to 1000000 messages"},
    {"keepalive", 5, 65535, "keepalive is 5 to 65535 seconds"},
};
// Sizes the seen array in ReadSettingsText, which KeyIndex's result indexes: 7 texts and 2 numbers
// make 9.
const int kKeyCount = sizeof kTextKeys / sizeof kTextKeys[0] + sizeof kNumberKeys / sizeof kNumberKeys[0];

// The key's place in the two tables (texts first), -1 when there is none.
int KeyIndex(const char* begin, const char* end) {
    // The texts take 0 to 6, then "buffer" is 7 and "keepalive" 8. KeyName and SetKey undo this
    // numbering by subtracting the number of texts, so the three must agree on the order.
    int i = 0;
    for (const TextKey& k : kTextKeys) {
        if (Same(begin, end, k.key)) return i;
        ++i;
    }
    for (const NumberKey& k : kNumberKeys) {
        if (Same(begin, end, k.key)) return i;
        ++i;
    }
    return -1;
}

const char* KeyName(int index) {
    const int texts = sizeof kTextKeys / sizeof kTextKeys[0];
    return index < texts ? kTextKeys[index].key : kNumberKeys[index - texts].key;
}

// Sets one key from its value; false (said) when the value is wrong.
bool SetKey(int index, const char* value, size_t n, const char* name, int line, Settings* s) {
    const int texts = sizeof kTextKeys / sizeof kTextKeys[0];
    if (index < texts) {
        const TextKey& k = kTextKeys[index];
        // Equality is refused too, since the terminator needs a byte: client_id has room 64 and
        // takes 63 characters.
        if (n >= k.room) {
            std::fprintf(stderr, "veltram bridge: %s:%d: %s is longer than %zu characters\n", name, line,
                         k.key, k.room - 1);
            return false;
        }
        char* to = reinterpret_cast<char*>(s) + k.offset;
        std::memcpy(to, value, n);
        to[n] = 0;
        return true;
    }
    const NumberKey& k = kNumberKeys[index - texts];
    unsigned long v;
    if (!CanonicalDecimal(value, n, k.high, &v) || v < k.low) {
        std::fprintf(stderr, "veltram bridge: %s:%d: %s\n", name, line, k.range);
        return false;
    }
    // Number keys are told apart by position alone: the first row of kNumberKeys is buffer, and
    // whatever follows goes to keepalive. A new or moved row needs a change here as well.
    if (index == texts) s->buffer = static_cast<unsigned>(v);
    else s->keepalive = static_cast<int>(v);
    return true;
}

// One line, [begin, end) without its line feed.
bool ReadLine(const char* begin, const char* end, const char* name, int line, int* seen, Settings* s) {
    // The NUL and length checks come before the '#' test, so they hold for comment lines too.
    if (std::memchr(begin, 0, static_cast<size_t>(end - begin))) {
        std::fprintf(stderr, "veltram bridge: %s:%d: a NUL byte\n", name, line);
        return false;
    }
    if (static_cast<size_t>(end - begin) > kSettingsLineMax) {
        std::fprintf(stderr, "veltram bridge: %s:%d: longer than %zu characters\n", name, line, kSettingsLineMax);
        return false;
    }
    Strip(&begin, &end);
    // A '#' opens a comment only as the first character after blanks; later in a line it belongs
    // to the value.
    if (begin == end || *begin == '#') return true;
    // The first '=' divides the line, so a value may itself hold '=': "password=a=b" gives "a=b".
    const char* eq = static_cast<const char*>(std::memchr(begin, '=', static_cast<size_t>(end - begin)));
    if (!eq) {
        std::fprintf(stderr, "veltram bridge: %s:%d: not Key=Value\n", name, line);
        return false;
    }
    const char *keyEnd = eq, *value = eq + 1, *valueEnd = end;
    Strip(&begin, &keyEnd);
    Strip(&value, &valueEnd);
    int index = KeyIndex(begin, keyEnd);
    if (index < 0) {
        // The key is not terminated, so its length goes along; the line limit above keeps that
        // length well within an int.
        std::fprintf(stderr, "veltram bridge: %s:%d: no such key '%.*s'\n", name, line,
                     static_cast<int>(keyEnd - begin), begin);
        return false;
    }
    if (seen[index]) {
        std::fprintf(stderr, "veltram bridge: %s:%d: %s is set again; line %d counts\n", name, line,
                     KeyName(index), seen[index]);
        return true;
    }
    // The line is noted before the value is checked, so a first line with a bad value still claims
    // the key, and a later one is only warned of.
    seen[index] = line;
    return SetKey(index, value, static_cast<size_t>(valueEnd - value), name, line, s);
}

}  // namespace

void DefaultSettings(Settings* s) {
    std::memset(s, 0, sizeof *s);
    s->qos = 1;
    s->buffer = kDefaultBuffer;
    s->keepalive = 30;
}

bool CanonicalDecimal(const char* text, size_t n, unsigned long max, unsigned long* value) {
    // Ten digits at most keep v below 10^10, so the sum cannot overflow before it is compared with
    // max. "0" passes, "017" does not.
    if (n == 0 || n > 10 || (n > 1 && text[0] == '0')) return false;
    unsigned long long v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (v > max) return false;
    *value = static_cast<unsigned long>(v);
    return true;
}

bool ParseSendTopic(const char* rest, uint16_t* type, uint16_t* dest) {
    const char* slash = std::strchr(rest, '/');
    unsigned long t;
    // The first slash divides, so in "17/12/3" the destination is "12/3" and fails at its slash.
    // Neither output is written unless both parts are good.
    if (!slash || !CanonicalDecimal(rest, static_cast<size_t>(slash - rest), 65535, &t)) return false;
    if (!ParseDest(slash + 1, std::strlen(slash + 1), dest)) return false;
    *type = static_cast<uint16_t>(t);
    return true;
}

bool ParseBroker(const char* text, Settings* s) {
    const char* colon = std::strrchr(text, ':');
    size_t hostLength = colon ? static_cast<size_t>(colon - text) : std::strlen(text);
    if (hostLength == 0 || hostLength >= sizeof s->host) return false;
    std::memcpy(s->host, text, hostLength);
    s->host[hostLength] = 0;
    s->port = 0;
    if (colon) {
        unsigned long p;
        // Port 0 cannot be asked for, because 0 is the mark for "none given" that CompleteSettings
        // looks for. "host:" fails as well, having no digits.
        if (!CanonicalDecimal(colon + 1, std::strlen(colon + 1), 65535, &p) || p == 0) return false;
        s->port = static_cast<int>(p);
    }
    return true;
}

bool ValidPrefix(const char* p) {
    size_t n = std::strlen(p);
    if (n == 0 || n >= 64) return false;
    for (const char* c = p; *c; ++c)
        if (*c == '#' || *c == '+' || static_cast<unsigned char>(*c) < 0x20) return false;
    return p[n - 1] != '/';
}

bool ParseAllow(const char* text, Settings* s) {
    const char* p = text;
    while (*p) {
        // Checked before the slot is taken, so a 65th rule fails instead of writing past the
        // array.
        if (s->allowCount == kMaxAllowRules) return false;
        size_t n = std::strcspn(p, ",");
        const char* slash = static_cast<const char*>(std::memchr(p, '/', n));
        size_t typeLength = slash ? static_cast<size_t>(slash - p) : n;
        AllowRule& r = s->allow[s->allowCount];
        unsigned long t;
        if (!CanonicalDecimal(p, typeLength, 65535, &t)) return false;
        r.type = static_cast<uint16_t>(t);
        // Without a slash the rule covers every destination, and r.dest is not read by Allowed.
        // That differs from "/all", which matches the broadcast destination alone.
        r.anyDest = !slash;
        if (slash && !ParseDest(slash + 1, n - typeLength - 1, &r.dest)) return false;
        s->allowCount++;
        p += n;
        // Steps over the comma and demands something after it: "17," fails here, while an empty
        // item as in "17,,5" fails in CanonicalDecimal.
        if (*p == ',' && !*++p) return false;
    }
    return s->allowCount > 0;
}

bool Allowed(const Settings& s, uint16_t type, uint16_t dest) {
    for (int i = 0; i < s.allowCount; ++i)
        if (s.allow[i].type == type && (s.allow[i].anyDest || s.allow[i].dest == dest)) return true;
    return false;
}

bool ReadSettingsText(const char* text, size_t length, const char* name, Settings* s) {
    int seen[kKeyCount] = {0};   // the line that set each key, 0 while none
    bool ok = true;
    int line = 0;
    // A bad line does not end the loop, so one run reports the errors of all lines. Line numbers
    // start at 1, which leaves 0 free to mean "not seen".
    for (const char* at = text; at < text + length;) {
        const char* end = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(text + length - at)));
        // The last line may lack its line feed.
        if (!end) end = text + length;
        if (!ReadLine(at, end, name, ++line, seen, s)) ok = false;
        at = end + 1;
    }
    // Only after the last line can this be judged, as the two keys may come in either order.
    if ((s->certFile[0] != 0) != (s->keyFile[0] != 0)) {
        std::fprintf(stderr, "veltram bridge: %s: cert_file and key_file go together\n", name);
        ok = false;
    }
    return ok;
}

bool ReadSettingsFile(const char* path, Settings* s) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer forever.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        std::fprintf(stderr, "veltram bridge: cannot open %s: %s\n", path, std::strerror(errno));
        return false;
    }
    struct stat st;
    const char* wrong = nullptr;
    // The checks look at the open descriptor, not the path, so they concern the very file that is
    // read below. A mode of 0644 leaves 044 under the mask and is refused; 0600 leaves 0.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        wrong = "is not a plain file";
    else if ((st.st_mode & 077) != 0 || st.st_uid != geteuid())
        wrong = "may hold credentials, so it must belong to this user and be readable by it only (chmod 600)";
    else if (static_cast<uint64_t>(st.st_size) > kSettingsFileMax)
        wrong = "is longer than 16384 bytes";
    // One byte more than allowed, so that a file that grew after fstat still shows itself as too
    // long.
    char text[kSettingsFileMax + 1];
    ssize_t n = 0;
    if (!wrong) {
        n = pread(fd, text, sizeof text, 0);
        if (n < 0) wrong = std::strerror(errno);
        else if (static_cast<size_t>(n) > kSettingsFileMax) wrong = "is longer than 16384 bytes";
    }
    close(fd);
    if (wrong) {
        std::fprintf(stderr, "veltram bridge: %s %s\n", path, wrong);
        return false;
    }
    return ReadSettingsText(text, static_cast<size_t>(n), path, s);
}

void CompleteSettings(Settings* s, const char* stateDirectory) {
    // Needs the settings file to be read already: the default port depends on ca_file. A port from
    // the command line is not 0 and stays.
    if (s->port == 0) s->port = s->caFile[0] ? 8883 : 1883;
    if (!s->stateFile[0])
        std::snprintf(s->stateFile, sizeof s->stateFile, "%s/bridge.state",
                      stateDirectory && stateDirectory[0] ? stateDirectory : "/var/lib/veltram");
}
