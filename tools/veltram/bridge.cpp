// bridge: every entry this computer's station files, published to an MQTT
// broker; and, when asked, packets sent from what the broker delivers.
//
// Four readers (one per queue) wait in WaitQueueTail and put each entry,
// already formatted, into one bounded buffer in the order they read it.
// The main thread hands the buffer's messages to the broker's client in
// that order, at most a window of them unacknowledged. With QoS 1 an entry
// leaves the buffer only when the broker acknowledged it, so a broker that
// goes away loses nothing: after the reconnect, everything not yet
// acknowledged is published again (MQTT acknowledges in order, so the
// acknowledged ones are always the oldest). An entry that finds the buffer
// full is dropped and counted, and the count is published and logged.
//
// Where each queue was published up to is kept in a small state file, so a
// bridge started again goes on after the last entry it published, as long
// as the station still runs and the entry is still in its ring.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge_format.h"
#include "commands.h"
#include "host.h"
#include "protocol/entry_decode.h"
#include "station_info.h"

#if !defined(VELTRAM_WITH_MQTT)

int RunBridge(const Args& args) {
    (void)args;
    std::fprintf(stderr, "veltram bridge: this build of the tool has no MQTT client (libmosquitto)\n");
    return kFailed;
}

#else

#include <fcntl.h>
#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

namespace {

const unsigned kWindow = 256;          // messages handed to the client, not yet acknowledged
const unsigned kDefaultBuffer = 8192;  // messages the bridge holds for the broker
const size_t kTopicRoom = 160;

// ---- settings ---------------------------------------------------------------

struct AllowRule {
    uint16_t type;
    bool anyDest;
    uint16_t dest;
};

struct Settings {
    char host[256];
    int port;
    char prefix[96];
    int qos;
    bool raw;
    bool send;
    AllowRule allow[64];
    int allowCount;
    // From the configuration file.
    char caFile[512], certFile[512], keyFile[512];
    char username[128], password[256];
    char clientId[64];
    char stateFile[512];
    unsigned buffer;
    int keepalive;
};

// "TYPE[/DEST],..." with DEST a node or "all".
bool ParseAllow(const char* text, Settings* s) {
    const char* p = text;
    while (*p) {
        if (s->allowCount == 64) return false;
        AllowRule& r = s->allow[s->allowCount];
        char* end;
        unsigned long t = std::strtoul(p, &end, 10);
        if (end == p || t > 65535) return false;
        r.type = static_cast<uint16_t>(t);
        r.anyDest = true;
        p = end;
        if (*p == '/') {
            ++p;
            r.anyDest = false;
            if (std::strncmp(p, "all", 3) == 0) {
                r.dest = VELTRAM_BROADCAST;
                p += 3;
            } else {
                unsigned long d = std::strtoul(p, &end, 10);
                if (end == p || d > 127) return false;
                r.dest = static_cast<uint16_t>(d);
                p = end;
            }
        }
        s->allowCount++;
        if (*p == ',') ++p;
        else if (*p) return false;
    }
    return s->allowCount > 0;
}

bool Allowed(const Settings& s, uint16_t type, uint16_t dest) {
    for (int i = 0; i < s.allowCount; ++i)
        if (s.allow[i].type == type && (s.allow[i].anyDest || s.allow[i].dest == dest)) return true;
    return false;
}

void Trim(char* t) {
    size_t n = std::strlen(t);
    while (n && (t[n - 1] == ' ' || t[n - 1] == '\t' || t[n - 1] == '\r' || t[n - 1] == '\n')) t[--n] = 0;
    size_t k = 0;
    while (t[k] == ' ' || t[k] == '\t') ++k;
    if (k) std::memmove(t, t + k, n - k + 1);
}

// Key=Value lines, '#' comments. Credentials live here only, so the file
// must be no one's but its owner's to read.
bool ReadSettingsFile(const char* path, Settings* s) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        std::fprintf(stderr, "veltram bridge: cannot open %s: %s\n", path, std::strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "veltram bridge: %s is not a plain file\n", path);
        close(fd);
        return false;
    }
    if ((st.st_mode & 077) != 0 || st.st_uid != geteuid()) {
        std::fprintf(stderr,
                     "veltram bridge: %s may hold credentials, so it must belong to this user and "
                     "be readable by it only (chmod 600)\n",
                     path);
        close(fd);
        return false;
    }
    FILE* f = fdopen(fd, "r");
    char line[1024];
    int number = 0;
    bool ok = true;
    while (f && std::fgets(line, sizeof line, f)) {
        ++number;
        Trim(line);
        if (!line[0] || line[0] == '#') continue;
        char* eq = std::strchr(line, '=');
        if (!eq) {
            std::fprintf(stderr, "veltram bridge: %s:%d: not Key=Value\n", path, number);
            ok = false;
            continue;
        }
        *eq = 0;
        char* key = line;
        char* value = eq + 1;
        Trim(key);
        Trim(value);
        struct Text { const char* key; char* to; size_t room; };
        const Text texts[] = {
            {"ca_file", s->caFile, sizeof s->caFile},       {"cert_file", s->certFile, sizeof s->certFile},
            {"key_file", s->keyFile, sizeof s->keyFile},    {"username", s->username, sizeof s->username},
            {"password", s->password, sizeof s->password},  {"client_id", s->clientId, sizeof s->clientId},
            {"state_file", s->stateFile, sizeof s->stateFile},
        };
        bool known = false;
        for (const Text& t : texts)
            if (std::strcmp(key, t.key) == 0) {
                known = true;
                if (std::strlen(value) >= t.room) {
                    std::fprintf(stderr, "veltram bridge: %s:%d: %s is too long\n", path, number, key);
                    ok = false;
                } else {
                    std::snprintf(t.to, t.room, "%s", value);
                }
            }
        unsigned long n;
        if (std::strcmp(key, "buffer") == 0) {
            known = true;
            if (!ParseUnsigned(value, 1000000, &n) || n < 16) {
                std::fprintf(stderr, "veltram bridge: %s:%d: buffer is 16 to 1000000 messages\n", path, number);
                ok = false;
            } else {
                s->buffer = static_cast<unsigned>(n);
            }
        } else if (std::strcmp(key, "keepalive") == 0) {
            known = true;
            if (!ParseUnsigned(value, 65535, &n) || n < 5) {
                std::fprintf(stderr, "veltram bridge: %s:%d: keepalive is 5 to 65535 seconds\n", path, number);
                ok = false;
            } else {
                s->keepalive = static_cast<int>(n);
            }
        }
        if (!known) {
            std::fprintf(stderr, "veltram bridge: %s:%d: no such key '%s'\n", path, number, key);
            ok = false;
        }
    }
    if (f) std::fclose(f);
    if ((s->certFile[0] != 0) != (s->keyFile[0] != 0)) {
        std::fprintf(stderr, "veltram bridge: %s: cert_file and key_file go together\n", path);
        ok = false;
    }
    return ok;
}

// ---- the buffer ---------------------------------------------------------------

struct Slot {
    uint32_t topicLength, bodyLength;
    int queue;            // 0..3 an entry; -1 a state message of the bridge's own
    unsigned index;       // the entry's place in its ring
    uint32_t seq;         // the queue's entry count just after it
    char topic[kTopicRoom];
    char body[kBridgeBodyRoom];
};

struct Position {   // per queue: the next entry to publish
    uint32_t index, seq;
};

struct BridgeState {
    std::mutex lock;
    std::condition_variable changed;
    Slot* slots;
    unsigned capacity;
    uint64_t head, next, tail;   // oldest unacknowledged, next to hand out, next free
    Position done[4];            // per queue, just after the acknowledged ones
    bool positionsDirty;
    bool idle;                   // the main thread waits for news: wake it

    // What the counters topic and the log report.
    uint64_t read[4], published[4], overflow[4], unreadable[4], missed[4], sent, refused, republished,
        connects;
};

BridgeState g;
Settings g_settings;
unsigned g_station;
std::atomic<bool> g_stop{false};
std::atomic<unsigned> g_generation{0};   // a client's callbacks count only for the client of now
std::atomic<bool> g_connected{false};
std::atomic<bool> g_lost{false};
std::atomic<unsigned> g_pendingOwn{0};   // the online message's acknowledgement comes first
VeltramApi g_api;

// Puts a message into the buffer; false (counted) when it is full.
bool Push(int queue, unsigned index, uint32_t seq, const char* topic, size_t topicLength,
          const char* body, size_t bodyLength) {
    std::lock_guard<std::mutex> hold(g.lock);
    if (g.tail - g.head >= g.capacity) {
        if (queue >= 0) g.overflow[queue]++;
        return false;
    }
    Slot& s = g.slots[g.tail % g.capacity];
    std::memcpy(s.topic, topic, topicLength);
    s.topic[topicLength] = 0;
    s.topicLength = static_cast<uint32_t>(topicLength);
    std::memcpy(s.body, body, bodyLength);
    s.bodyLength = static_cast<uint32_t>(bodyLength);
    s.queue = queue;
    s.index = index;
    s.seq = seq;
    g.tail++;
    if (queue >= 0) g.read[queue]++;
    if (g.idle) g.changed.notify_all();
    return true;
}

// ---- the state file ---------------------------------------------------------------

struct StateRecord {
    uint32_t magic;          // "VBS1"
    uint32_t station;        // the node the topics carry
    int64_t stationStart;    // when the station started (seconds since 1970), to know its run
    Position next[4];
    uint32_t check;
};
const uint32_t kStateMagic = 0x31534256;

uint32_t Check(const StateRecord& r) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < offsetof(StateRecord, check); ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

int g_stateFd = -1;
int64_t g_stationStart;

void SaveState() {
    if (g_stateFd < 0) return;
    StateRecord r;
    std::memset(&r, 0, sizeof r);
    r.magic = kStateMagic;
    r.station = g_station;
    r.stationStart = g_stationStart;
    {
        std::lock_guard<std::mutex> hold(g.lock);
        std::memcpy(r.next, g.done, sizeof r.next);
        g.positionsDirty = false;
    }
    r.check = Check(r);
    // One write in place: a bridge killed at any moment leaves either
    // record, never a mix that passes the check.
    if (pwrite(g_stateFd, &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
        std::fprintf(stderr, "veltram bridge: cannot write the state file: %s\n", std::strerror(errno));
}

bool LoadState(StateRecord* r) {
    if (g_stateFd < 0) return false;
    return pread(g_stateFd, r, sizeof *r, 0) == static_cast<ssize_t>(sizeof *r) && r->magic == kStateMagic &&
           r->check == Check(*r);
}

// ---- readers ---------------------------------------------------------------

void Reader(int queue, unsigned pos, uint32_t seq) {
    uint16_t q = static_cast<uint16_t>(queue);
    unsigned size = g_api.GetQueueSize(q);
    static thread_local uint8_t data[VELTRAM_RTDB_ENTRY_SIZE];
    static thread_local char body[kBridgeBodyRoom];
    static thread_local char topic[kTopicRoom];
    static thread_local VeltramCounters counters;
    uint16_t tail = g_api.GetQueueTail(q);
    // A one-entry ring (the alarm queue of a node that is no VMB node)
    // never moves its tail: its count of entries written tells instead.
    while (!g_stop) {
        uint32_t written = seq;
        if (size == 1) {
            SleepMs(20);
            counters.Size = sizeof counters;
            if (g_api.GetNetCounters(&counters) != 1) continue;
            written = counters.Entries[q];
            if (written == seq) continue;
            if (written - seq > 1) {
                std::lock_guard<std::mutex> hold(g.lock);
                g.missed[queue] += written - seq - 1;
            }
            seq = written - 1;
            pos = 0;
        } else {
            tail = g_api.WaitQueueTail(q, tail, 200);
            // The count of entries written tells what the indexes cannot: a
            // reader a whole ring behind (its position equal to the tail
            // again), or a station started anew (the count begun again).
            counters.Size = sizeof counters;
            if (g_api.GetNetCounters(&counters) == 1) {
                uint32_t ahead = counters.Entries[q] - seq;
                if (static_cast<int32_t>(ahead) < 0) {
                    std::fprintf(stderr, "veltram bridge: %s: the station started again; going on at its tail\n",
                                 veltram::QueueName(queue));
                    seq = counters.Entries[q];
                    pos = tail % size;
                } else if (ahead >= size) {
                    // The oldest entry is the one at the tail, next to be written
                    // over: go on after it.
                    uint32_t keep = size - 1;
                    std::lock_guard<std::mutex> hold(g.lock);
                    g.missed[queue] += ahead - keep;
                    seq = counters.Entries[q] - keep;
                    pos = (tail % size + 1) % size;
                }
            }
            if (pos == tail % size) continue;
        }
        unsigned until = size == 1 ? 1 : tail % size;
        while (pos != until && !g_stop) {
            BridgeEntry e;
            std::memset(&e, 0, sizeof e);
            e.queue = queue;
            e.index = pos;
            e.data = data;
            bool ok = g_api.GetQueueData(q, static_cast<uint16_t>(pos), &e.info, data) == 1;
            struct timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            e.arrivalMs = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
            unsigned at = pos;
            pos = pos + 1 < size ? pos + 1 : 0;
            if (size == 1) pos = 1;
            ++seq;
            if (!ok) {
                std::lock_guard<std::mutex> hold(g.lock);
                g.unreadable[queue]++;
                continue;
            }
            size_t t = BridgeTopic(topic, sizeof topic, g_settings.prefix, g_station, e);
            size_t n = g_settings.raw ? BridgeRaw(body, sizeof body, e)
                                      : BridgeJson(body, sizeof body, g_station, e);
            if (t == 0 || n == 0) {
                std::lock_guard<std::mutex> hold(g.lock);
                g.unreadable[queue]++;
                continue;
            }
            Push(queue, at, seq, topic, t, body, n);
        }
        if (size == 1) pos = 0;
    }
}

// ---- the client ---------------------------------------------------------------

struct Client {
    mosquitto* m;
    unsigned generation;
};

void OnConnect(mosquitto*, void* obj, int rc) {
    if (reinterpret_cast<uintptr_t>(obj) != g_generation) return;
    if (rc != 0) {
        std::fprintf(stderr, "veltram bridge: the broker refused the connection: %s\n",
                     mosquitto_connack_string(rc));
        g_lost = true;
        return;
    }
    g_connected = true;
    std::lock_guard<std::mutex> hold(g.lock);
    g.changed.notify_all();
}

void OnDisconnect(mosquitto*, void* obj, int rc) {
    if (reinterpret_cast<uintptr_t>(obj) != g_generation) return;
    if (rc != 0) std::fprintf(stderr, "veltram bridge: lost the broker: %s\n", mosquitto_strerror(rc));
    g_connected = false;
    g_lost = true;
    std::lock_guard<std::mutex> hold(g.lock);
    g.changed.notify_all();
}

// The acknowledgements come in the order of the messages (at QoS 0, when
// each is written), so each one frees the oldest message handed out.
void OnPublish(mosquitto*, void* obj, int) {
    if (reinterpret_cast<uintptr_t>(obj) != g_generation) return;
    unsigned own = g_pendingOwn.load();
    while (own > 0 && !g_pendingOwn.compare_exchange_weak(own, own - 1)) {}
    if (own > 0) return;
    std::lock_guard<std::mutex> hold(g.lock);
    if (g.head >= g.next) return;
    const Slot& s = g.slots[g.head % g.capacity];
    if (s.queue >= 0) {
        Position& p = g.done[s.queue];
        unsigned size = g_api.GetQueueSize(static_cast<uint16_t>(s.queue));
        p.index = size ? (s.index + 1) % size : 0;
        p.seq = s.seq;
        g.positionsDirty = true;
        g.published[s.queue]++;
    }
    g.head++;
    if (g.idle) g.changed.notify_all();
}

void Refuse(const char* topic, const char* why) {
    {
        std::lock_guard<std::mutex> hold(g.lock);
        g.refused++;
    }
    std::fprintf(stderr, "veltram bridge: refused to send %s: %s\n", topic, why);
}

// PREFIX/STATION/send/TYPE/DEST: the payload's bytes as one packet from
// this station's first node, when --allow lists the type and destination.
void OnMessage(mosquitto*, void* obj, const mosquitto_message* msg) {
    if (reinterpret_cast<uintptr_t>(obj) != g_generation || !g_settings.send) return;
    char base[kTopicRoom];
    int n = std::snprintf(base, sizeof base, "%s/%u/send/", g_settings.prefix, g_station);
    if (n <= 0 || std::strncmp(msg->topic, base, static_cast<size_t>(n)) != 0) return;
    const char* rest = msg->topic + n;
    char* end;
    unsigned long type = std::strtoul(rest, &end, 10);
    if (end == rest || *end != '/' || type > 65535) return Refuse(msg->topic, "no TYPE/DEST after send/");
    const char* d = end + 1;
    unsigned long dest;
    if (std::strcmp(d, "all") == 0) {
        dest = VELTRAM_BROADCAST;
    } else {
        dest = std::strtoul(d, &end, 10);
        if (end == d || *end || dest > 127) return Refuse(msg->topic, "DEST is a node (0..127) or 'all'");
    }
    if (!Allowed(g_settings, static_cast<uint16_t>(type), static_cast<uint16_t>(dest)))
        return Refuse(msg->topic, "not listed in --allow");
    if (msg->payloadlen < 0 || msg->payloadlen > VELTRAM_SEND_PAYLOAD_MAX)
        return Refuse(msg->topic, "the payload is longer than 496 bytes");
    PacketInfo info;
    std::memset(&info, 0, sizeof info);
    info.DestNode = static_cast<uint16_t>(dest);
    info.SourceNode = static_cast<uint16_t>(g_station);
    info.DataLength = static_cast<uint16_t>(msg->payloadlen);
    info.PacketType = static_cast<uint16_t>(type);
    static uint8_t data[VELTRAM_SEND_PAYLOAD_MAX];
    if (msg->payloadlen) std::memcpy(data, msg->payload, static_cast<size_t>(msg->payloadlen));
    if (g_api.SendDataPacket(&info, data) != 1) {
        char why[160] = "SendDataPacket returned 0: ";
        size_t at = std::strlen(why);
        g_api.GetLastReason(why + at, static_cast<unsigned short>(sizeof why - at));
        return Refuse(msg->topic, why);
    }
    std::lock_guard<std::mutex> hold(g.lock);
    g.sent++;
}

void StateTopic(char* out, size_t room, const char* what) {
    std::snprintf(out, room, "%s/%u/state/%s", g_settings.prefix, g_station, what);
}

bool Connect(Client* c) {
    unsigned generation = ++g_generation;
    char id[96];
    if (g_settings.clientId[0])
        std::snprintf(id, sizeof id, "%s", g_settings.clientId);
    else
        std::snprintf(id, sizeof id, "veltram-bridge-%u", g_station);
    // A persistent session: the broker keeps what it queued for us (the
    // send topics) while we are away.
    mosquitto* m = mosquitto_new(id, false, reinterpret_cast<void*>(static_cast<uintptr_t>(generation)));
    if (!m) return false;
    mosquitto_connect_callback_set(m, OnConnect);
    mosquitto_disconnect_callback_set(m, OnDisconnect);
    mosquitto_publish_callback_set(m, OnPublish);
    mosquitto_message_callback_set(m, OnMessage);
    mosquitto_max_inflight_messages_set(m, 0);
    char will[kTopicRoom];
    StateTopic(will, sizeof will, "bridge");
    mosquitto_will_set(m, will, 7, "offline", 1, true);
    if (g_settings.username[0])
        mosquitto_username_pw_set(m, g_settings.username, g_settings.password[0] ? g_settings.password : nullptr);
    if (g_settings.caFile[0]) {
        int rc = mosquitto_tls_set(m, g_settings.caFile, nullptr, g_settings.certFile[0] ? g_settings.certFile : nullptr,
                                   g_settings.keyFile[0] ? g_settings.keyFile : nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "veltram bridge: TLS settings refused: %s\n", mosquitto_strerror(rc));
            mosquitto_destroy(m);
            return false;
        }
    }
    g_connected = false;
    g_lost = false;
    g_pendingOwn = 0;
    int rc = mosquitto_connect(m, g_settings.host, g_settings.port, g_settings.keepalive);
    if (rc != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "veltram bridge: cannot reach %s:%d: %s\n", g_settings.host, g_settings.port,
                     rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
        mosquitto_destroy(m);
        return false;
    }
    mosquitto_loop_start(m);
    // Wait for the broker's answer to the connection.
    uint64_t until = NowMs() + 10000;
    while (!g_connected && !g_lost && NowMs() < until && !g_stop) SleepMs(5);
    if (!g_connected) {
        mosquitto_disconnect(m);
        mosquitto_loop_stop(m, true);
        mosquitto_destroy(m);
        return false;
    }
    c->m = m;
    c->generation = generation;
    // Online, retained, before everything else, so its acknowledgement is the first.
    g_pendingOwn = 1;
    mosquitto_publish(m, nullptr, will, 6, "online", g_settings.qos, true);
    if (g_settings.send) {
        char topic[kTopicRoom];
        std::snprintf(topic, sizeof topic, "%s/%u/send/#", g_settings.prefix, g_station);
        mosquitto_subscribe(m, nullptr, topic, 1);
    }
    std::lock_guard<std::mutex> hold(g.lock);
    // Whatever was handed out and not acknowledged goes again.
    if (g.next > g.head) g.republished += g.next - g.head;
    g.next = g.head;
    g.connects++;
    return true;
}

void Drop(Client* c, bool clean) {
    if (!c->m) return;
    g_generation++;   // the old client's late callbacks count no more
    if (clean) {
        char topic[kTopicRoom];
        StateTopic(topic, sizeof topic, "bridge");
        mosquitto_publish(c->m, nullptr, topic, 7, "offline", g_settings.qos, true);
        SleepMs(100);
        mosquitto_disconnect(c->m);
    }
    mosquitto_loop_stop(c->m, true);
    mosquitto_destroy(c->m);
    c->m = nullptr;
    g_connected = false;
}

// ---- the state topics ---------------------------------------------------------------

struct Seen {
    bool valid;
    int32_t link[2];
    bool heard[128][2];
};

// Link and peer changes since the last second, one message each, and the
// counters of the station and of the bridge.
void PublishState(Seen* seen, uint64_t nowMs) {
    static VeltramCounters c;
    std::memset(&c, 0, sizeof c);
    c.Size = sizeof c;
    if (g_api.GetNetCounters(&c) != 1) return;
    NetStatus nets[2];
    for (uint16_t n = 0; n < 2; ++n) {
        std::memset(&nets[n], 0, sizeof nets[n]);
        g_api.GetNetStatus(n, &nets[n]);
    }
    char when[40], topic[kTopicRoom], body[kBridgeBodyRoom];
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    BridgeTime(when, sizeof when, static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000);
    (void)nowMs;
    StateTopic(topic, sizeof topic, "events");
    for (int n = 0; n < 2; ++n) {
        if (seen->valid && seen->link[n] != nets[n].LinkState) {
            int len = std::snprintf(body, sizeof body, "{\"event\":\"link\",\"net\":\"%c\",\"up\":%s,\"time\":\"%s\"}",
                                    'A' + n, nets[n].LinkState == VELTRAM_LINK_UP ? "true" : "false", when);
            Push(-1, 0, 0, topic, std::strlen(topic), body, static_cast<size_t>(len));
        }
        seen->link[n] = nets[n].LinkState;
    }
    for (int s = 0; s < 128; ++s)
        for (int n = 0; n < 2; ++n) {
            int32_t age = c.Sources[s].HeardAgeMs[n];
            bool heard = age != VELTRAM_NEVER_HEARD && age <= veltram::kHeardWithinMs;
            if (seen->valid && seen->heard[s][n] != heard) {
                int len = std::snprintf(body, sizeof body,
                                        "{\"event\":\"peer\",\"node\":%d,\"net\":\"%c\",\"heard\":%s,\"time\":\"%s\"}", s,
                                        'A' + n, heard ? "true" : "false", when);
                Push(-1, 0, 0, topic, std::strlen(topic), body, static_cast<size_t>(len));
            }
            seen->heard[s][n] = heard;
        }
    seen->valid = true;

    uint64_t rows[5][4], sent, refused, republished, connects, buffered;
    {
        std::lock_guard<std::mutex> hold(g.lock);
        std::memcpy(rows[0], g.read, sizeof rows[0]);
        std::memcpy(rows[1], g.published, sizeof rows[1]);
        std::memcpy(rows[2], g.overflow, sizeof rows[2]);
        std::memcpy(rows[3], g.missed, sizeof rows[3]);
        std::memcpy(rows[4], g.unreadable, sizeof rows[4]);
        sent = g.sent;
        refused = g.refused;
        republished = g.republished;
        connects = g.connects;
        buffered = g.tail - g.head;
    }
    size_t used = static_cast<size_t>(std::snprintf(
        body, sizeof body,
        "{\"time\":\"%s\",\"running\":%s,\"uptime\":%lu,\"links\":[%s,%s],\"bridge\":{\"buffered\":%llu,"
        "\"buffer\":%u,\"republished\":%llu,\"connects\":%llu,\"sent\":%llu,\"refused\":%llu",
        when, c.Running ? "true" : "false", static_cast<unsigned long>(c.UpSeconds),
        nets[0].LinkState == VELTRAM_LINK_UP ? "true" : "false", nets[1].LinkState == VELTRAM_LINK_UP ? "true" : "false",
        static_cast<unsigned long long>(buffered), g.capacity, static_cast<unsigned long long>(republished),
        static_cast<unsigned long long>(connects), static_cast<unsigned long long>(sent),
        static_cast<unsigned long long>(refused)));
    const char* names[] = {"read", "published", "overflow", "missed", "unreadable"};
    for (int k = 0; k < 5; ++k) {
        used += static_cast<size_t>(std::snprintf(body + used, sizeof body - used, ",\"%s\":{", names[k]));
        for (int q = 0; q < 4; ++q)
            used += static_cast<size_t>(std::snprintf(body + used, sizeof body - used, "%s\"%s\":%llu",
                                                      q ? "," : "", veltram::QueueName(q),
                                                      static_cast<unsigned long long>(rows[k][q])));
        used += static_cast<size_t>(std::snprintf(body + used, sizeof body - used, "}"));
    }
    used += static_cast<size_t>(std::snprintf(body + used, sizeof body - used, "},\"nets\":["));
    // Every counter of the table, per net and then the station's.
    for (int n = 0; n < 2; ++n) {
        used += static_cast<size_t>(std::snprintf(body + used, sizeof body - used,
                                                  "%s{\"net\":\"%c\",\"state\":\"%s\",\"received\":%lu,\"sent\":%lu",
                                                  n ? "," : "", 'A' + n, veltram::NetStateWord(c.NetState[n]),
                                                  static_cast<unsigned long>(nets[n].RecvCount),
                                                  static_cast<unsigned long>(nets[n].SendCount)));
        used += veltram::CountersJson(body + used, sizeof body - used, c, veltram::CounterPart::Net, n);
        used += static_cast<size_t>(std::snprintf(body + used, sizeof body - used, "}"));
    }
    used += static_cast<size_t>(std::snprintf(body + used, sizeof body - used, "]"));
    used += veltram::CountersJson(body + used, sizeof body - used, c, veltram::CounterPart::Station, 0);
    used += static_cast<size_t>(std::snprintf(body + used, sizeof body - used, "}"));
    StateTopic(topic, sizeof topic, "counters");
    // Counters are news only while the buffer has room: a buffer three
    // quarters full keeps the rest for entries.
    {
        std::lock_guard<std::mutex> hold(g.lock);
        if (g.tail - g.head >= g.capacity / 4 * 3) return;
    }
    Push(-1, 0, 0, topic, std::strlen(topic), body, used);
    // The counters by source, one message per counter: each fits a slot
    // with all 128 sources.
    StateTopic(topic, sizeof topic, "sources");
    for (int i = 0; i < veltram::kCounterRowCount; ++i) {
        const veltram::CounterRow& r = veltram::kCounterRows[i];
        if (r.By != veltram::CounterBy::SourceNet || !veltram::CounterFilled(c, r)) continue;
        int head = std::snprintf(body, sizeof body, "{\"time\":\"%s\",", when);
        size_t n = veltram::CounterJson(body + head, sizeof body - head - 1, c, r, 0);
        if (n == 0) continue;
        body[head + n] = '}';
        Push(-1, 0, 0, topic, std::strlen(topic), body, static_cast<size_t>(head) + n + 1);
    }
}

// What was lost is said in the log as well as in the counters topic.
void LogLosses() {
    static uint64_t said[4];
    std::lock_guard<std::mutex> hold(g.lock);
    for (int q = 0; q < 4; ++q) {
        uint64_t lost = g.overflow[q] + g.missed[q];
        if (lost != said[q]) {
            std::fprintf(stderr,
                         "veltram bridge: %s: %llu entries not published so far (%llu found the buffer of %u full, "
                         "%llu were written over in the ring before they were read)\n",
                         veltram::QueueName(q), static_cast<unsigned long long>(lost),
                         static_cast<unsigned long long>(g.overflow[q]), g.capacity,
                         static_cast<unsigned long long>(g.missed[q]));
            said[q] = lost;
        }
    }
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
        if (!ParseUnsigned(colon + 1, 65535, &p) || p == 0) return false;
        s->port = static_cast<int>(p);
    }
    return true;
}

bool ValidPrefix(const char* p) {
    if (!p[0] || std::strlen(p) >= 64) return false;
    for (const char* c = p; *c; ++c)
        if (*c == '#' || *c == '+' || static_cast<unsigned char>(*c) < 0x20) return false;
    return p[std::strlen(p) - 1] != '/';
}

}  // namespace

int RunBridge(const Args& args) {
    if (args.positionalCount > 0) return Usage(args, "unexpected argument");
    Settings& s = g_settings;
    std::memset(&s, 0, sizeof s);
    s.buffer = kDefaultBuffer;
    s.keepalive = 30;
    const char* broker = Value(args, "broker");
    const char* prefix = Value(args, "prefix");
    if (!ParseBroker(broker, &s)) return Usage(args, "--broker takes HOST or HOST:PORT");
    if (!ValidPrefix(prefix))
        return Usage(args, "--prefix is a topic of 1 to 63 characters without '#', '+' or a trailing '/'");
    std::snprintf(s.prefix, sizeof s.prefix, "%s", prefix);
    // The rows' choices: "0|1" reads as the QoS itself, "json|raw" as 0 or 1.
    s.qos = static_cast<int>(Number(args, "qos", 1));
    s.raw = Number(args, "format", 0) == 1;
    s.send = Given(args, "send");
    if (Given(args, "allow") && !s.send) return Usage(args, "--allow goes with --send");
    if (s.send && !Given(args, "allow"))
        return Usage(args, "--send needs --allow TYPE[/DEST],...: nothing is sent unless listed");
    if (s.send && !ParseAllow(Value(args, "allow"), &s))
        return Usage(args, "--allow lists TYPE or TYPE/DEST (DEST a node or 'all'), comma-separated, at most 64");
    if (const char* config = Value(args, "config"))
        if (!ReadSettingsFile(config, &s)) return kFailed;
    if (s.port == 0) s.port = s.caFile[0] ? 8883 : 1883;
    if (!s.stateFile[0]) {
        const char* dir = std::getenv("STATE_DIRECTORY");
        std::snprintf(s.stateFile, sizeof s.stateFile, "%s/bridge.state", dir && dir[0] ? dir : "/var/lib/veltram");
    }

    if (!OpenLibrary(&g_api)) return kFailed;
    StationInfo info;
    if (!ReadStationInfo(g_api, &info, "bridge") || !RequireRunning(info, "bridge")) return kFailed;
    for (int i = 0; i < 16 && !g_station; ++i) g_station = info.counters.LocalNodes[i];
    g_stationStart = static_cast<int64_t>(std::time(nullptr)) - info.counters.UpSeconds;

    g.capacity = s.buffer;
    g.slots = static_cast<Slot*>(std::calloc(g.capacity, sizeof(Slot)));
    if (!g.slots) {
        std::fprintf(stderr, "veltram bridge: no memory for a buffer of %u messages\n", g.capacity);
        return kFailed;
    }

    // Where each reader begins: after the last entry published, when the
    // state file tells of this very run of the station and the ring still
    // holds that entry; else at the queue's tail.
    g_stateFd = open(s.stateFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (g_stateFd < 0)
        std::fprintf(stderr, "veltram bridge: cannot open the state file %s (%s): a restart starts at the tails\n",
                     s.stateFile, std::strerror(errno));
    StateRecord saved;
    bool resume = LoadState(&saved) && saved.station == g_station &&
                  (saved.stationStart - g_stationStart <= 2 && g_stationStart - saved.stationStart <= 2);
    unsigned start[4];
    uint32_t seq[4];
    for (int q = 0; q < 4; ++q) {
        unsigned size = g_api.GetQueueSize(static_cast<uint16_t>(q));
        uint32_t written = info.counters.Entries[q];
        start[q] = size ? g_api.GetQueueTail(static_cast<uint16_t>(q)) % size : 0;
        seq[q] = written;
        uint32_t since = written - saved.next[q].seq;
        if (resume && size > 1 && since < size && saved.next[q].index < size) {
            start[q] = saved.next[q].index;
            seq[q] = saved.next[q].seq;
        } else if (resume && size > 1 && static_cast<int32_t>(since) > 0) {
            // More than the ring holds: what is still there is published,
            // from the entry after the tail's (the next to be written over),
            // and the rest is counted as missed.
            uint32_t keep = size - 1;
            g.missed[q] += since - keep;
            start[q] = (start[q] + 1) % size;
            seq[q] = written - keep;
        }
        g.done[q].index = start[q];
        g.done[q].seq = seq[q];
        if (resume && written != saved.next[q].seq)
            std::fprintf(stderr, "veltram bridge: %s: %lu entries filed since the last one published%s\n",
                         veltram::QueueName(q), static_cast<unsigned long>(since),
                         size > 1 && since >= size ? ", more than the ring holds: the oldest are missed" : "");
    }
    SaveState();

    mosquitto_lib_init();
    InstallStopHandler();
    std::thread readers[4];
    for (int q = 0; q < 4; ++q) readers[q] = std::thread(Reader, q, start[q], seq[q]);
    std::printf("bridge of station %u to %s:%d under %s/%u (QoS %d, %s)%s\n", g_station, s.host, s.port, s.prefix,
                g_station, s.qos, s.raw ? "raw" : "json", s.send ? ", sending" : "");
    std::fflush(stdout);

    Client c = {nullptr, 0};
    unsigned backoffMs = 250;
    uint64_t nextTry = 0, nextState = NowMs() + 1000, lastSave = 0;
    Seen* seen = static_cast<Seen*>(std::calloc(1, sizeof(Seen)));
    while (!StopRequested()) {
        uint64_t now = NowMs();
        if (c.m && g_lost) Drop(&c, false);
        if (!c.m && now >= nextTry) {
            if (Connect(&c)) {
                backoffMs = 250;
                std::fprintf(stderr, "veltram bridge: connected to %s:%d\n", s.host, s.port);
            } else {
                nextTry = NowMs() + backoffMs;
                backoffMs = backoffMs * 2 > 30000 ? 30000 : backoffMs * 2;
            }
        }
        if (now >= nextState) {
            PublishState(seen, now);
            LogLosses();
            nextState += 1000;
            if (nextState < now) nextState = now + 1000;
        }
        // Hand out what waits, within the window.
        for (;;) {
            Slot* slot = nullptr;
            {
                std::unique_lock<std::mutex> hold(g.lock);
                if (c.m && g_connected && g.next < g.tail && g.next - g.head < kWindow) {
                    slot = &g.slots[g.next % g.capacity];
                    g.next++;
                } else {
                    g.idle = true;
                    g.changed.wait_for(hold, std::chrono::milliseconds(20));
                    g.idle = false;
                    break;
                }
            }
            // The slot stays put until it is acknowledged, which is after this.
            int rc = mosquitto_publish(c.m, nullptr, slot->topic, static_cast<int>(slot->bodyLength), slot->body,
                                       g_settings.qos, false);
            if (rc != MOSQ_ERR_SUCCESS) {
                g_lost = true;
                break;
            }
        }
        bool dirty;
        {
            std::lock_guard<std::mutex> hold(g.lock);
            dirty = g.positionsDirty;
        }
        if (dirty && NowMs() - lastSave >= 20) {
            SaveState();
            lastSave = NowMs();
        }
    }
    g_stop = true;
    for (std::thread& t : readers) t.join();
    // What is buffered gets a last chance while the broker is there.
    uint64_t until = NowMs() + 2000;
    while (c.m && g_connected && NowMs() < until) {
        Slot* slot = nullptr;
        {
            std::lock_guard<std::mutex> hold(g.lock);
            if (g.head == g.tail) break;
            if (g.next < g.tail && g.next - g.head < kWindow) slot = &g.slots[g.next++ % g.capacity];
        }
        if (slot)
            mosquitto_publish(c.m, nullptr, slot->topic, static_cast<int>(slot->bodyLength), slot->body, s.qos, false);
        else
            SleepMs(2);
    }
    Drop(&c, true);
    SaveState();
    LogLosses();
    if (g_stateFd >= 0) close(g_stateFd);
    mosquitto_lib_cleanup();
    std::free(seen);
    std::free(g.slots);
    VeltramUnload(&g_api);
    StopHandled();
    return kDone;
}

#endif
