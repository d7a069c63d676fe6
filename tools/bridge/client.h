// The broker's client: one session at a time, made anew after each loss,
// with a backoff that grows until a session has lasted, so a broker that
// refuses or ends every session at once is not hammered. Why a connection
// failed (a refusal, a TLS error, no answer) is always said.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

struct Bridge;
struct mosquitto;

// What the library's callbacks share with the main thread, for one session.
struct Session {
    Bridge* bridge;
    std::atomic<bool> connected, lost, retired;
    std::atomic<bool> accepted;   // the broker accepted it, even if it ended since
    // What each publish in flight is, oldest first (MQTT acknowledges in
    // order): an entry, the bridge's own message (its acknowledgement frees
    // no entry), or an entry that needed no publish, done with as soon as
    // what went before it is acknowledged.
    std::mutex flightLock;
    uint64_t published, acknowledged;
    uint8_t flight[4096];
    std::atomic<bool> oldProtocol;      // the broker refused MQTT 5
    std::mutex reasonLock;
    char reason[256];                   // the last error the client library logged
};

struct Client {
    mosquitto* m;
    Session* session;
    uint64_t connectedAtMs;
    uint64_t nextTryMs;
    unsigned backoffMs;
    // MQTT 5 first: its Receive Maximum lets the broker hand the bridge all
    // it has for the send topics, instead of queueing beyond its
    // max_inflight_messages and dropping what its max_queued_messages
    // cannot hold. MQTT 3.1.1 with a broker that refuses 5.
    bool v311;
};

const unsigned kFirstBackoffMs = 250;
const unsigned kLongestBackoffMs = 30000;
const uint64_t kSteadySessionMs = 30000;   // a session this long resets the backoff

void StartClientLibrary();
void StopClientLibrary();
// A new session when none is up and its time has come; true while one is up.
bool KeepConnected(Bridge* b, Client* c, uint64_t now);
// Ends the session; `clean` publishes 'offline' and disconnects first.
void Drop(Bridge* b, Client* c, bool clean);
bool Usable(const Client& c);
// Hands the message to the client; false when the session is lost. `own`:
// a message of the bridge's own, not an entry of the buffer.
bool Publish(Bridge* b, Client* c, const char* topic, const void* body, uint32_t length, bool retained,
             bool own = false);
// PREFIX/STATION/state/WHAT.
void StateTopic(const Bridge& b, char* out, size_t room, const char* what);
// The entry handed out last needs no publish: it leaves the buffer in its
// turn, after those handed out before it.
void DoneWithoutPublish(Bridge* b, Client* c);
