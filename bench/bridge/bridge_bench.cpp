// The bridge benchmark's helper: an MQTT subscriber that times what it
// receives, a plain libmosquitto publisher (the baseline), and a sender
// that stamps packets with the time of their SendDataPacket.
//
//   bridgebench receive HOST PORT TOPIC COUNT SECONDS [stamped | save:FILE]
//       counts COUNT messages (or until SECONDS pass) at QoS 1 and prints
//       "received N first_ns last_ns"; with "stamped" also the delay of each
//       message whose text is "SEQ NS" (the JSON form's "text", or the plain
//       payload): "delay p50_us p99_us max_us samples"; with save:FILE it
//       writes each message as a "TOPIC PAYLOAD" line, for publish
//   bridgebench publish HOST PORT FILE QOS
//       publishes every "TOPIC PAYLOAD" line of FILE as fast as QoS allows,
//       at most 256 unacknowledged, as the bridge does; prints "published N"
//   bridgebench stamp-pub HOST PORT TOPIC COUNT INTERVAL_MS
//       publishes COUNT messages "SEQ NS" from one connected client
//   bridgebench stamp-send SOURCE COUNT INTERVAL_MS
//       SendDataPacket of COUNT type 512 messages "SEQ NS" from node SOURCE
//
// Times are CLOCK_REALTIME, which every network namespace of the machine shares.
#include <mosquitto.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "veltram_loader.h"

namespace {

uint64_t NowNs() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

void SleepMs(unsigned ms) {
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

struct Receiver {
    std::atomic<unsigned long> count{0};
    uint64_t first = 0, last = 0;
    bool stamped = false;
    FILE* save = nullptr;
    std::vector<uint64_t> delays;
    std::atomic<bool> subscribed{false};
};

void OnMessage(mosquitto*, void* obj, const mosquitto_message* m) {
    Receiver* r = static_cast<Receiver*>(obj);
    uint64_t now = NowNs();
    if (r->stamped) {
        // Only stamped messages count: others on the topic are passed by.
        std::string body(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
        size_t at = body.find("\"text\":\"");
        const char* text = at == std::string::npos ? body.c_str() : body.c_str() + at + 8;
        unsigned long seq;
        unsigned long long ns;
        if (std::sscanf(text, "%lu %llu", &seq, &ns) != 2 || ns > now) return;
        r->delays.push_back(now - ns);
    }
    if (r->count == 0) r->first = now;
    r->last = now;
    r->count++;
    if (r->save) {
        std::fprintf(r->save, "%s ", m->topic);
        std::fwrite(m->payload, 1, static_cast<size_t>(m->payloadlen), r->save);
        std::fputc('\n', r->save);
    }
}

void OnSubscribe(mosquitto*, void* obj, int, int, const int*) {
    static_cast<Receiver*>(obj)->subscribed = true;
}

mosquitto* Connect(const char* host, int port, void* obj) {
    mosquitto* m = mosquitto_new(nullptr, true, obj);
    if (!m) return nullptr;
    mosquitto_max_inflight_messages_set(m, 0);
    if (mosquitto_connect(m, host, port, 30) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "bridgebench: cannot connect to %s:%d\n", host, port);
        mosquitto_destroy(m);
        return nullptr;
    }
    return m;
}

int Receive(int argc, char** argv) {
    if (argc < 7) return 2;
    static Receiver r;
    r.stamped = argc > 7 && std::strcmp(argv[7], "stamped") == 0;
    if (argc > 7 && std::strncmp(argv[7], "save:", 5) == 0 && !(r.save = std::fopen(argv[7] + 5, "w")))
        return 1;
    unsigned long want = std::strtoul(argv[5], nullptr, 10);
    double seconds = std::atof(argv[6]);
    mosquitto* m = Connect(argv[2], std::atoi(argv[3]), &r);
    if (!m) return 1;
    mosquitto_message_callback_set(m, OnMessage);
    mosquitto_subscribe_callback_set(m, OnSubscribe);
    mosquitto_subscribe(m, nullptr, argv[4], 1);
    uint64_t until = NowNs() + static_cast<uint64_t>(seconds * 1e9);
    bool said = false;
    while (r.count < want && NowNs() < until) {
        mosquitto_loop(m, 50, 1);
        if (r.subscribed && !said) {
            std::printf("subscribed\n");
            std::fflush(stdout);
            said = true;
        }
    }
    std::printf("received %lu %llu %llu\n", r.count.load(), static_cast<unsigned long long>(r.first),
                static_cast<unsigned long long>(r.last));
    if (r.stamped) {
        std::vector<uint64_t>& d = r.delays;
        std::sort(d.begin(), d.end());
        auto at = [&](double p) { return d.empty() ? 0ull : static_cast<unsigned long long>(d[static_cast<size_t>(p * (d.size() - 1))] / 1000); };
        std::printf("delay %llu %llu %llu %zu\n", at(0.5), at(0.99), at(1.0), d.size());
    }
    if (r.save) std::fclose(r.save);
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
    return 0;
}

struct Publisher {
    std::atomic<unsigned long> acked{0};
};

void OnPublish(mosquitto*, void* obj, int) { static_cast<Publisher*>(obj)->acked++; }

int Publish(int argc, char** argv) {
    if (argc < 6) return 2;
    FILE* f = std::fopen(argv[4], "r");
    if (!f) return 1;
    std::vector<std::pair<std::string, std::string>> messages;
    static char line[1 << 16];
    while (std::fgets(line, sizeof line, f)) {
        size_t n = std::strlen(line);
        if (n && line[n - 1] == '\n') line[--n] = 0;
        char* space = std::strchr(line, ' ');
        if (!space) continue;
        messages.emplace_back(std::string(line, static_cast<size_t>(space - line)), std::string(space + 1));
    }
    std::fclose(f);
    int qos = std::atoi(argv[5]);
    static Publisher p;
    mosquitto* m = Connect(argv[2], std::atoi(argv[3]), &p);
    if (!m) return 1;
    mosquitto_publish_callback_set(m, OnPublish);
    mosquitto_loop_start(m);
    unsigned long sent = 0;
    for (const auto& msg : messages) {
        while (sent - p.acked >= 256) usleep(50);
        mosquitto_publish(m, nullptr, msg.first.c_str(), static_cast<int>(msg.second.size()), msg.second.data(),
                          qos, false);
        ++sent;
    }
    for (int i = 0; i < 20000 && p.acked < sent; ++i) usleep(500);
    std::printf("published %lu\n", p.acked.load());
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    return 0;
}

int StampPub(int argc, char** argv) {
    if (argc < 7) return 2;
    static Publisher p;
    mosquitto* m = Connect(argv[2], std::atoi(argv[3]), &p);
    if (!m) return 1;
    mosquitto_publish_callback_set(m, OnPublish);
    mosquitto_loop_start(m);
    unsigned long count = std::strtoul(argv[5], nullptr, 10);
    unsigned interval = static_cast<unsigned>(std::atoi(argv[6]));
    for (unsigned long i = 0; i < count; ++i) {
        char text[64];
        int n = std::snprintf(text, sizeof text, "%lu %llu", i, static_cast<unsigned long long>(NowNs()));
        mosquitto_publish(m, nullptr, argv[4], n, text, 1, false);
        SleepMs(interval);
    }
    for (int i = 0; i < 4000 && p.acked < count; ++i) usleep(500);
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    return 0;
}

int StampSend(int argc, char** argv) {
    if (argc < 5) return 2;
    VeltramApi api;
    char why[1024];
    if (!VeltramLoadBesideExecutable(&api, why, sizeof why)) {
        std::fprintf(stderr, "bridgebench: %s\n", why);
        return 1;
    }
    uint16_t source = static_cast<uint16_t>(std::atoi(argv[2]));
    unsigned long count = std::strtoul(argv[3], nullptr, 10);
    unsigned interval = static_cast<unsigned>(std::atoi(argv[4]));
    unsigned long refused = 0;
    for (unsigned long i = 0; i < count; ++i) {
        char text[64];
        int n = std::snprintf(text, sizeof text, "%lu %llu", i, static_cast<unsigned long long>(NowNs()));
        PacketInfo info = {VELTRAM_BROADCAST, source, static_cast<uint16_t>(n + 1), 512, 0, 0};
        if (api.SendDataPacket(&info, text) != 1) ++refused;
        SleepMs(interval);
    }
    VeltramUnload(&api);
    return refused ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    mosquitto_lib_init();
    int rc = 2;
    if (std::strcmp(argv[1], "receive") == 0) rc = Receive(argc, argv);
    else if (std::strcmp(argv[1], "publish") == 0) rc = Publish(argc, argv);
    else if (std::strcmp(argv[1], "stamp-pub") == 0) rc = StampPub(argc, argv);
    else if (std::strcmp(argv[1], "stamp-send") == 0) rc = StampSend(argc, argv);
    mosquitto_lib_cleanup();
    if (rc == 2) std::fprintf(stderr, "usage: see the head of bench/bridge/bridge_bench.cpp\n");
    return rc;
}
