#include "client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bridge.h"
#include "clock.h"
#include "sparkplug_node.h"

namespace {

enum Flight : uint8_t { kFlightEntry = 0, kFlightOwn = 1, kFlightDone = 2 };
const uint64_t kFlightRoom = sizeof(Session::flight);

const uint64_t kAnswerMs = 10000;   // for the broker's answer to a connection
// What a broker of MQTT 3.1.1 answers to a CONNECT of 5, and one of 5 that
// will not speak it.
const int kRefusedVersion311 = 1;
const int kRefusedVersion5 = MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION;

void SetReason(Session* s, const char* text) {
    std::lock_guard<std::mutex> hold(s->reasonLock);
    std::snprintf(s->reason, sizeof s->reason, "%s", text);
}

void OnLog(mosquitto*, void* obj, int level, const char* text) {
    if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) SetReason(static_cast<Session*>(obj), text);
}

void OnConnect(mosquitto*, void* obj, int rc) {
    Session* s = static_cast<Session*>(obj);
    if (s->retired) return;
    if (rc != 0) {
        char text[200];
        std::snprintf(text, sizeof text, "the broker refused the connection: %s",
                      rc < 128 ? mosquitto_connack_string(rc) : mosquitto_reason_string(rc));
        SetReason(s, text);
        if (rc == kRefusedVersion311 || rc == kRefusedVersion5) s->oldProtocol = true;
        s->lost = true;
        return;
    }
    s->connected = true;
    s->accepted = true;
    WakeClient(&s->bridge->buffer);
}

void OnDisconnect(mosquitto*, void* obj, int rc) {
    Session* s = static_cast<Session*>(obj);
    if (s->retired) return;
    if (rc != 0 && s->connected)
        std::fprintf(stderr, "veltram bridge: lost the broker: %s\n", mosquitto_strerror(rc));
    else if (rc != 0) {
        std::lock_guard<std::mutex> hold(s->reasonLock);
        if (!s->reason[0]) std::snprintf(s->reason, sizeof s->reason, "%s", mosquitto_strerror(rc));
    }
    s->connected = false;
    s->lost = true;
    WakeClient(&s->bridge->buffer);
}

// The acknowledgements come in the order of the messages (at QoS 0, when
// each is written), so each one frees the oldest message handed out.
void OnPublish(mosquitto*, void* obj, int) {
    Session* s = static_cast<Session*>(obj);
    if (s->retired) return;
    unsigned entries = 0;
    {
        std::lock_guard<std::mutex> hold(s->flightLock);
        if (s->acknowledged == s->published) return;
        if (s->flight[s->acknowledged++ % kFlightRoom] == kFlightEntry) entries++;
        while (s->acknowledged < s->published && s->flight[s->acknowledged % kFlightRoom] == kFlightDone) {
            s->acknowledged++;
            entries++;
        }
    }
    for (unsigned i = 0; i < entries; ++i) Acknowledge(&s->bridge->buffer);
}

void OnMessage(mosquitto*, void* obj, const mosquitto_message* msg) {
    Session* s = static_cast<Session*>(obj);
    Bridge* b = s->bridge;
    if (s->retired) return;
    if (b->settings.sparkplug) {
        SparkplugMessage(b, msg->topic, msg->payload, msg->payloadlen);
        return;
    }
    if (!b->settings.send) return;
    char base[kTopicRoom];
    int n = std::snprintf(base, sizeof base, "%s/%u/send/", b->settings.prefix, b->station);
    if (n <= 0 || std::strncmp(msg->topic, base, static_cast<size_t>(n)) != 0) return;
    TakeMessage(&b->outbox, b->settings, b->station, msg->topic, msg->topic + n, msg->payload, msg->payloadlen);
}

// The client with its callbacks, will, credentials and TLS; null (said) when
// the settings are refused.
mosquitto* MakeClient(Bridge* b, Session* s, bool v311) {
    const Settings& set = b->settings;
    char id[96];
    if (set.clientId[0])
        std::snprintf(id, sizeof id, "%s", set.clientId);
    else
        std::snprintf(id, sizeof id, "veltram-bridge-%u", b->station);
    // A persistent session: the broker keeps what it queued for us (the
    // send topics) while we are away, up to its max_queued_messages.
    mosquitto* m = mosquitto_new(id, false, s);
    if (!m) return nullptr;
    mosquitto_log_callback_set(m, OnLog);
    mosquitto_connect_callback_set(m, OnConnect);
    mosquitto_disconnect_callback_set(m, OnDisconnect);
    mosquitto_publish_callback_set(m, OnPublish);
    mosquitto_message_callback_set(m, OnMessage);
    mosquitto_max_inflight_messages_set(m, 0);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, v311 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5);
    if (set.sparkplug) {
        // The will is the node's death, with the bdSeq its birth will carry.
        static uint8_t body[256];
        char will[sparkplug::kTopicRoom];
        size_t n = SparkplugWill(b, will, sizeof will, body, sizeof body);
        if (n) mosquitto_will_set(m, will, static_cast<int>(n), body, 1, false);
    } else {
        char will[kTopicRoom];
        StateTopic(*b, will, sizeof will, "bridge");
        mosquitto_will_set(m, will, 7, "offline", 1, true);
    }
    if (set.username[0]) mosquitto_username_pw_set(m, set.username, set.password[0] ? set.password : nullptr);
    if (set.caFile[0]) {
        int rc = mosquitto_tls_set(m, set.caFile, nullptr, set.certFile[0] ? set.certFile : nullptr,
                                   set.keyFile[0] ? set.keyFile : nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "veltram bridge: TLS settings refused: %s\n",
                         rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
            mosquitto_destroy(m);
            return nullptr;
        }
    }
    return m;
}

void Retire(mosquitto* m, Session* s) {
    s->retired = true;   // late callbacks of this session count no more
    mosquitto_loop_stop(m, true);
    mosquitto_destroy(m);
    delete s;
}

// Connects and waits for the broker's answer: MOSQ_ERR_SUCCESS once it
// accepted, else why not (the session's reason holds the broker's or the
// TLS library's words).
int Dial(Bridge* b, Client* c, mosquitto* m, Session* s) {
    const Settings& set = b->settings;
    // MQTT 5: as much in flight to the bridge as the protocol allows, and a
    // session that outlives a connection, as clean-session-off gives in 3.1.1.
    mosquitto_property* props = nullptr;
    if (!c->v311) {
        mosquitto_property_add_int16(&props, MQTT_PROP_RECEIVE_MAXIMUM, 65535);
        mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, UINT32_MAX);
    }
    int rc = mosquitto_connect_bind_v5(m, set.host, set.port, set.keepalive, nullptr, props);
    if (rc == MOSQ_ERR_ERRNO) SetReason(s, std::strerror(errno));
    mosquitto_property_free_all(&props);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(m);
    uint64_t until = NowMs() + kAnswerMs;
    while (rc == MOSQ_ERR_SUCCESS && !s->accepted && !s->lost && NowMs() < until && !b->stop) SleepMs(5);
    // A session the broker accepted and ended at once is a session: its end
    // is said, and backed off, as any other's.
    return rc != MOSQ_ERR_SUCCESS ? rc : s->accepted ? MOSQ_ERR_SUCCESS : MOSQ_ERR_NO_CONN;
}

void SayWhyNot(Bridge* b, Client* c, Session* s, int rc) {
    char reason[256];
    {
        std::lock_guard<std::mutex> hold(s->reasonLock);
        std::snprintf(reason, sizeof reason, "%s", s->reason);
    }
    if (!reason[0] && rc != MOSQ_ERR_NO_CONN) std::snprintf(reason, sizeof reason, "%s", mosquitto_strerror(rc));
    if (!reason[0]) std::snprintf(reason, sizeof reason, "no answer within %llu s", kAnswerMs / 1000ull);
    if (!b->stop)
        std::fprintf(stderr, "veltram bridge: cannot connect to %s:%d: %s\n", b->settings.host, b->settings.port,
                     reason);
    if (s->oldProtocol && !c->v311) {
        std::fprintf(stderr,
                     "veltram bridge: the broker speaks MQTT 3.1.1 only: going on with it, so the broker "
                     "queues what --send is given beyond its max_inflight_messages, and drops what does "
                     "not fit its max_queued_messages without telling\n");
        c->v311 = true;
        c->nextTryMs = 0;
    }
}

// Online, retained, before everything else, so its acknowledgement is the
// first; the send topics; and whatever was handed out and not acknowledged
// goes again.
void BeginSession(Bridge* b, Client* c, mosquitto* m, Session* s) {
    const Settings& set = b->settings;
    c->m = m;
    c->session = s;
    if (set.sparkplug) {
        SparkplugBegin(b, c);
    } else {
        char topic[kTopicRoom];
        StateTopic(*b, topic, sizeof topic, "bridge");
        Publish(b, c, topic, "online", 6, true, true);
    }
    if (set.send && !set.sparkplug) {
        char topic[kTopicRoom];
        std::snprintf(topic, sizeof topic, "%s/%u/send/#", set.prefix, b->station);
        mosquitto_subscribe(m, nullptr, topic, 1);
    }
    Rewind(&b->buffer);
    std::lock_guard<std::mutex> hold(b->buffer.lock);
    b->buffer.connects++;
}

// A new session; false with the reason said.
bool Connect(Bridge* b, Client* c) {
    Session* s = new Session();
    s->bridge = b;
    mosquitto* m = MakeClient(b, s, c->v311);
    if (!m) {
        delete s;
        return false;
    }
    int rc = Dial(b, c, m, s);
    if (rc != MOSQ_ERR_SUCCESS) {
        SayWhyNot(b, c, s, rc);
        Retire(m, s);
        return false;
    }
    BeginSession(b, c, m, s);
    return true;
}

// The next try: soon after a session that lasted, later and later after
// each failure and each session that ended at once.
void Schedule(Client* c, uint64_t now, bool steady) {
    if (steady) c->backoffMs = kFirstBackoffMs;
    c->nextTryMs = now + c->backoffMs;
    c->backoffMs = c->backoffMs * 2 > kLongestBackoffMs ? kLongestBackoffMs : c->backoffMs * 2;
}

}  // namespace

void StartClientLibrary() { mosquitto_lib_init(); }
void StopClientLibrary() { mosquitto_lib_cleanup(); }

void StateTopic(const Bridge& b, char* out, size_t room, const char* what) {
    std::snprintf(out, room, "%s/%u/state/%s", b.settings.prefix, b.station, what);
}

bool Usable(const Client& c) { return c.m && c.session->connected && !c.session->lost; }

bool KeepConnected(Bridge* b, Client* c, uint64_t now) {
    if (c->m && c->session->lost) {
        bool steady = now - c->connectedAtMs >= kSteadySessionMs;
        Drop(b, c, false);
        Schedule(c, now, steady);
        if (!steady)
            std::fprintf(stderr, "veltram bridge: the session ended after %.1f s; connecting again in %.1f s\n",
                         static_cast<double>(now - c->connectedAtMs) / 1000, static_cast<double>(c->nextTryMs - now) / 1000);
    }
    if (c->m || now < c->nextTryMs) return Usable(*c);
    bool wasV311 = c->v311;
    if (!Connect(b, c)) {
        // A broker of 3.1.1 is asked again at once, in its protocol.
        if (c->v311 == wasV311) Schedule(c, NowMs(), false);
        return false;
    }
    c->connectedAtMs = NowMs();
    std::fprintf(stderr, "veltram bridge: connected to %s:%d\n", b->settings.host, b->settings.port);
    return Usable(*c);
}

bool Publish(Bridge* b, Client* c, const char* topic, const void* body, uint32_t length, bool retained, bool own) {
    Session* s = c->session;
    {
        // Noted before the client can acknowledge it.
        std::lock_guard<std::mutex> hold(s->flightLock);
        if (s->published - s->acknowledged >= kFlightRoom) {
            s->lost = true;
            return false;
        }
        s->flight[s->published++ % kFlightRoom] = own ? kFlightOwn : kFlightEntry;
    }
    int rc = mosquitto_publish(c->m, nullptr, topic, static_cast<int>(length), body, b->settings.qos, retained);
    if (rc == MOSQ_ERR_SUCCESS) return true;
    s->lost = true;
    return false;
}

void DoneWithoutPublish(Bridge* b, Client* c) {
    Session* s = c->session;
    {
        std::lock_guard<std::mutex> hold(s->flightLock);
        if (s->acknowledged != s->published && s->published - s->acknowledged < kFlightRoom) {
            s->flight[s->published++ % kFlightRoom] = kFlightDone;
            return;
        }
    }
    Acknowledge(&b->buffer);
}

void Drop(Bridge* b, Client* c, bool clean) {
    if (!c->m) return;
    if (clean && Usable(*c)) {
        if (b->settings.sparkplug) {
            SparkplugEnd(b, c);
        } else {
            char topic[kTopicRoom];
            StateTopic(*b, topic, sizeof topic, "bridge");
            mosquitto_publish(c->m, nullptr, topic, 7, "offline", b->settings.qos, true);
        }
        SleepMs(100);
        mosquitto_disconnect(c->m);
    }
    Retire(c->m, c->session);
    c->m = nullptr;
    c->session = nullptr;
}
