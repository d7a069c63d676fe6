/*
 * Runs the bridge's Sparkplug session, joining the payload builders to the MQTT client, the
 * station's counters and the buffered entries. OpenSparkplug comes first. SparkplugWill then opens
 * a session and supplies its will, and SparkplugBegin subscribes. SparkplugReady gates publishing:
 * it holds everything while the primary host is not known to be online, and makes the birth when
 * one is due. Entries then go out through SparkplugPublishEntry, while SparkplugTick sends changed
 * node metrics and device deaths. Incoming messages only set state or queue sends, and later calls
 * to SparkplugReady act on that state.
 */
#include "sparkplug_node.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge.h"
#include "client.h"
#include "clock.h"
#include "netservice/counter_table.h"
#include "protocol/entry_decode.h"
#include "commands.h"
#include "station_info.h"

namespace {

using namespace sparkplug;

// One payload at a time, from the main thread.
uint8_t g_payload[1 << 18];

uint64_t Now() { return static_cast<uint64_t>(WallClockMs()); }

// Sends what a builder has just written into g_payload, so the builder call belongs in the
// argument list. A zero length or a topic that does not fit sends nothing and still returns true;
// false comes only from Publish.
bool PublishOwn(Bridge* b, Client* c, Kind kind, int node, size_t length) {
    char topic[sparkplug::kTopicRoom];
    if (length == 0 || !Topic(topic, sizeof topic, *b->spark.edge, kind, node)) return true;
    return Publish(b, c, topic, g_payload, static_cast<uint32_t>(length), false, true);
}

// bdSeq is kept beside the state file, so a bridge started again is born
// with the next one, as a host that saw its death expects.
uint64_t LoadBdSeq(const char* path, bool* known) {
    *known = false;
    // O_NOFOLLOW refuses a symbolic link at this path, and O_NONBLOCK keeps the open from hanging
    // if the path is a FIFO.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return 0;
    char text[16] = "";
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = 0;
    char* end;
    unsigned long v = std::strtoul(text, &end, 10);
    // Text without leading digits, or a number over 255, counts as unknown. Zero is also a valid
    // bdSeq, so callers must look at `known` and not at the returned 0.
    if (end == text || v > 255) return 0;
    *known = true;
    return v;
}

// Writes a neighbouring file and renames it over the old one, so a reader finds either the old
// number or the new one, never half of it. On a failed write or rename the old file stays.
void SaveBdSeq(const char* path, uint64_t bdSeq) {
    char tmp[600];
    std::snprintf(tmp, sizeof tmp, "%s.new", path);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    char text[16];
    int n = std::snprintf(text, sizeof text, "%llu\n", static_cast<unsigned long long>(bdSeq));
    bool ok = write(fd, text, static_cast<size_t>(n)) == n;
    close(fd);
    if (!ok || rename(tmp, path) != 0) unlink(tmp);
}

void StationMetrics(Bridge* b, const VeltramCounters& k, uint64_t now);

// The station's counters as the node's metrics, now; false when the
// library gives none.
VeltramCounters g_station;
const VeltramCounters& StationCounters() { return g_station; }

// Size must be set after the clearing and before the call. On failure the node metrics keep their
// earlier values, but g_station no longer holds the earlier reading.
bool ReadStation(Bridge* b, uint64_t now) {
    VeltramCounters& k = g_station;
    std::memset(&k, 0, sizeof k);
    k.Size = sizeof k;
    if (b->api.GetNetCounters(&k) != 1) return false;
    StationMetrics(b, k, now);
    return true;
}

// The birth: NBIRTH with every node metric, then the DBIRTH of every
// device heard so far.
bool Birth(Bridge* b, Client* c) {
    SparkplugNode& sp = b->spark;
    uint64_t now = Now();
    ReadStation(b, now);
    // NBIRTH must come before the loop, because NodeBirth marks every device unborn; a DBIRTH made
    // earlier would no longer count.
    if (!PublishOwn(b, c, Kind::NBirth, -1, NodeBirth(sp.edge, now, g_payload, sizeof g_payload))) return false;
    sp.born = true;
    sp.lastDataMs = now;
    for (unsigned node = 0; node < kDevices; ++node)
        if (sp.edge->devices[node].heard &&
            !PublishOwn(b, c, Kind::DBirth, static_cast<int>(node),
                        DeviceBirth(sp.edge, node, now, g_payload, sizeof g_payload)))
            return false;
    return true;
}

// The metric name of a counter row for one index and net: station/NAME,
// net/A/NAME, with the group and the queue where the row has them.
void RowName(char* out, size_t room, const veltram::CounterRow& r, int index, int net) {
    // A NetQueue row with group G and name N, for net 1, becomes net/B/G/N/ followed by the
    // queue's name. A plain station row without a group is just station/N.
    char part[64] = "";
    if (veltram::CounterByNet(r)) std::snprintf(part, sizeof part, "net/%c/", 'A' + net);
    else std::snprintf(part, sizeof part, "station/");
    char queue[16] = "";
    if (r.By == veltram::CounterBy::Queue || r.By == veltram::CounterBy::NetQueue)
        std::snprintf(queue, sizeof queue, "/%s", veltram::QueueName(index));
    std::snprintf(out, room, "%s%s%s%s%s", part, r.Group ? r.Group : "", r.Group ? "/" : "", r.Name, queue);
}

// The station's state as the node's metrics: running, degraded, links, and
// every counter of the table that is the station's or a net's.
void StationMetrics(Bridge* b, const VeltramCounters& k, uint64_t now) {
    Edge* e = b->spark.edge;
    StationInfo info;
    std::memset(&info, 0, sizeof info);
    info.counters = k;
    info.known = true;
    Health health;
    JudgeHealth(b->api, info, &health);
    SetNodeMetric(e, "station/running", kBoolean, k.Running ? 1 : 0, now);
    SetNodeMetric(e, "station/degraded", kBoolean, health.status != kDone ? 1 : 0, now);
    for (uint16_t n = 0; n < 2; ++n) {
        NetStatus s;
        std::memset(&s, 0, sizeof s);
        b->api.GetNetStatus(n, &s);
        char name[kNameRoom];
        std::snprintf(name, sizeof name, "net/%c/link", 'A' + n);
        SetNodeMetric(e, name, kBoolean, s.LinkState == VELTRAM_LINK_UP ? 1 : 0, now);
    }
    for (int i = 0; i < veltram::kCounterRowCount; ++i) {
        const veltram::CounterRow& r = veltram::kCounterRows[i];
        // These rows are counted per source or local node, not for the station or a net as a
        // whole, so they get no node metric.
        if (r.By == veltram::CounterBy::SourceNet || r.By == veltram::CounterBy::LocalNode) continue;
        if (!veltram::CounterFilled(k, r)) continue;
        // A NetQueue row yields 4 x 2 = 8 metrics, a Queue row 4, a per-net row 2 and a plain row
        // 1.
        int indexes = r.By == veltram::CounterBy::Queue || r.By == veltram::CounterBy::NetQueue ? 4 : 1;
        int nets = veltram::CounterByNet(r) ? 2 : 1;
        for (int net = 0; net < nets; ++net)
            for (int index = 0; index < indexes; ++index) {
                char name[kNameRoom];
                RowName(name, sizeof name, r, index, net);
                SetNodeMetric(e, name, kUInt64, veltram::CounterValue(k, r, index, net), now);
            }
    }
}

}  // namespace

bool OpenSparkplug(Bridge* b) {
    SparkplugNode& sp = b->spark;
    const Settings& s = b->settings;
    sp.edge = static_cast<Edge*>(std::calloc(1, sizeof(Edge)));
    if (!sp.edge) {
        std::fprintf(stderr, "veltram bridge: no memory for the edge node's %zu bytes\n", sizeof(Edge));
        return false;
    }
    Init(sp.edge, s.group, s.edge);
    // -1 means the host's state is not yet known. SparkplugReady accepts only 1, so with a primary
    // host set nothing is born until its STATE says online; without one the gate is open from the
    // start.
    sp.hostOnline = s.primaryHost[0] ? -1 : 1;
    std::snprintf(sp.seqFile, sizeof sp.seqFile, "%s.bdseq", s.stateFile);
    bool known;
    uint64_t last = LoadBdSeq(sp.seqFile, &known);
    // The first session takes the bdSeq after the last one used.
    if (known) {
        // Only the last used number is restored here; NewSession steps on from it, so a stored 41
        // makes the first session 42.
        sp.edge->bdSeq = last;
        sp.edge->sessionStarted = true;
    }
    Topic(sp.ncmd, sizeof sp.ncmd, *sp.edge, Kind::NCmd);
    Topic(sp.dcmd, sizeof sp.dcmd, *sp.edge, Kind::DCmd);
    std::snprintf(sp.state, sizeof sp.state, "spBv1.0/STATE/%s", s.primaryHost);
    return true;
}

void CloseSparkplug(Bridge* b) {
    std::free(b->spark.edge);
    b->spark.edge = nullptr;
}

// Each call starts a new session and uses up a bdSeq, so call it once per connection, before
// connecting. The will and the following NBIRTH must carry the same bdSeq, which lets a host match
// a death to its birth.
size_t SparkplugWill(Bridge* b, char* topic, size_t topicRoom, uint8_t* body, size_t room) {
    SparkplugNode& sp = b->spark;
    NewSession(sp.edge);
    sp.born = false;
    SaveBdSeq(sp.seqFile, sp.edge->bdSeq);
    if (!Topic(topic, topicRoom, *sp.edge, Kind::NDeath)) return 0;
    return NodeDeath(*sp.edge, Now(), body, room);
}

void SparkplugBegin(Bridge* b, Client* c) {
    SparkplugNode& sp = b->spark;
    sp.born = false;
    // STATE first, so the retained one tells whether the host is there.
    if (b->settings.primaryHost[0]) mosquitto_subscribe(c->m, nullptr, sp.state, 1);
    mosquitto_subscribe(c->m, nullptr, sp.ncmd, 1);
    // Without the send setting the device command topics are not subscribed at all. sp.dcmd has no
    // device part, so the + stands for any node-N.
    if (b->settings.send) {
        char all[sparkplug::kTopicRoom + 4];
        std::snprintf(all, sizeof all, "%s/+", sp.dcmd);
        mosquitto_subscribe(c->m, nullptr, all, 1);
    }
}

void SparkplugEnd(Bridge* b, Client* c) {
    // A broker drops the will at a normal disconnect, so a clean stop has to publish the NDEATH
    // itself, while the client is still connected.
    PublishOwn(b, c, Kind::NDeath, -1, NodeDeath(*b->spark.edge, Now(), g_payload, sizeof g_payload));
}

bool SparkplugReady(Bridge* b, Client* c) {
    SparkplugNode& sp = b->spark;
    if (!Usable(*c)) return false;
    if (sp.hostOnline != 1) {
        // The host went away: what comes is held, and it gets a new birth.
        sp.born = false;
        return false;
    }
    // exchange reads and clears the request in one step, so a rebirth asked for during the birth
    // stays set for the next call.
    if (sp.rebirth.exchange(false) || NodeNeedsBirth(*sp.edge)) sp.born = false;
    if (!sp.born) return Birth(b, c);
    return true;
}

bool SparkplugPublishEntry(Bridge* b, Client* c, Slot* slot) {
    SparkplugNode& sp = b->spark;
    uint64_t arrival;
    PacketInfo info;
    std::memset(&info, 0, sizeof info);
    const uint8_t* body = reinterpret_cast<const uint8_t*>(slot->body);
    size_t n = slot->bodyLength;
    const uint8_t* data = nullptr;
    // The body is an 8-byte arrival time, then either one alarm record of fixed size or a
    // PacketInfo and its data. The lengths must match exactly: with DataLength 20 the body is 8 +
    // sizeof info + 20 bytes.
    bool ok = n >= sizeof arrival;
    if (ok) {
        std::memcpy(&arrival, body, sizeof arrival);
        body += sizeof arrival;
        n -= sizeof arrival;
        if (slot->queue == VELTRAM_QUEUE_ALARM) {
            ok = n == VELTRAM_ALARM_RECORD_SIZE;
            data = body;
        } else {
            ok = n >= sizeof info;
            if (ok) std::memcpy(&info, body, sizeof info);
            ok = ok && n == sizeof info + info.DataLength;
            data = body + sizeof info;
        }
    }
    // m points into slot->body, so the slot must stay unchanged until DeviceData has run.
    EntryMetrics m;
    if (!ok || !TakeEntry(sp.edge, slot->queue, info, data, arrival, &m)) {
        // Nothing to publish: the entry is done with in its turn.
        DoneWithoutPublish(b, c);
        return true;
    }
    uint64_t now = Now();
    // DDATA names its metrics by alias only, so a host needs the DBIRTH first. Both are built in
    // g_payload, so the birth must be published before DeviceData overwrites it.
    if (NeedsBirth(*sp.edge, m.node) &&
        !PublishOwn(b, c, Kind::DBirth, static_cast<int>(m.node),
                    DeviceBirth(sp.edge, m.node, now, g_payload, sizeof g_payload)))
        return false;
    char topic[sparkplug::kTopicRoom];
    size_t length = DeviceData(sp.edge, m, now, g_payload, sizeof g_payload);
    if (!length || !Topic(topic, sizeof topic, *sp.edge, Kind::DData, static_cast<int>(m.node))) {
        DoneWithoutPublish(b, c);
        return true;
    }
    return Publish(b, c, topic, g_payload, static_cast<uint32_t>(length), false, false);
}

void SparkplugTick(Bridge* b, Client* c) {
    SparkplugNode& sp = b->spark;
    uint64_t now = Now();
    // Stops before the device check when there is no reading, since cleared counters say nothing
    // about who was heard. A good reading updates the metrics even while unborn.
    if (!ReadStation(b, now)) return;
    const VeltramCounters& k = StationCounters();
    if (!sp.born || !SparkplugReady(b, c)) return;
    PublishOwn(b, c, Kind::NData, -1, NodeData(sp.edge, sp.lastDataMs, now, g_payload, sizeof g_payload));
    sp.lastDataMs = now;
    // A device dies when the station loses it: not heard on either net
    // within the window that the log's "lost" uses.
    for (unsigned node = 0; node < kDevices && node < 128; ++node) {
        // Only born devices can die. DeviceDeath leaves the device unborn, so later ticks do not
        // repeat the DDEATH.
        if (!sp.edge->devices[node].born) continue;
        bool heard = false;
        for (int net = 0; net < 2; ++net) {
            int32_t age = k.Sources[node].HeardAgeMs[net];
            // One net is enough: a node never heard on net A but recently heard on B stays alive.
            heard = heard || (age != VELTRAM_NEVER_HEARD && age <= veltram::kHeardWithinMs);
        }
        if (!heard)
            PublishOwn(b, c, Kind::DDeath, static_cast<int>(node),
                       DeviceDeath(sp.edge, node, now, g_payload, sizeof g_payload));
    }
}

bool SparkplugMessage(Bridge* b, const char* topic, const void* payload, int length) {
    SparkplugNode& sp = b->spark;
    const uint8_t* p = static_cast<const uint8_t*>(payload);
    size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    if (b->settings.primaryHost[0] && std::strcmp(topic, sp.state) == 0) {
        int online = ReadHostState(p, n);
        // A payload that is not a valid STATE leaves the last known host state in place.
        if (online >= 0) sp.hostOnline = online;
        WakeClient(&b->buffer);
        return true;
    }
    sparkplug::Command cmd;
    ReadCommand(*sp.edge, topic, p, n, &cmd);
    if (cmd.what == sparkplug::Command::Rebirth) {
        // Only a flag is set here, because the birth uses g_payload, which belongs to the main
        // thread; SparkplugReady makes it.
        sp.rebirth = true;
        WakeClient(&b->buffer);
    } else if (cmd.what == sparkplug::Command::Send && b->settings.send) {
        // The same rules and counts as a PREFIX/STATION/send/TYPE/DEST topic.
        char rest[32];
        // A DCMD for node-12 with metric send/5 gives "5/12", type before destination.
        std::snprintf(rest, sizeof rest, "%u/%u", cmd.type, cmd.node);
        TakeMessage(&b->outbox, b->settings, b->station, topic, rest, cmd.payload, cmd.length);
    } else {
        sp.refused++;
        Refuse(&b->outbox, topic, cmd.what == sparkplug::Command::Send ? "--send is not given" : cmd.why);
    }
    return true;
}
