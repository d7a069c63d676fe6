// Metric names follow Prometheus's conventions: the veltram_ prefix, base
// units in the name (seconds), counters ending in _total, one family per
// quantity with labels for net, queue, reason and source. Counters are the
// service's own 32-bit counts since it started; a restart of the station
// starts them again, which Prometheus's rate() takes as a reset.
#include "metrics.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "command_line.h"
#include "station_info.h"

namespace {

const char* const kQueues[] = {"rtdb", "alarm", "ptp", "msg"};
const char* const kNets[] = {"A", "B"};

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void Put(MetricsText* out, const char* format, ...) {
    if (out->cut) return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(out->at + out->used, out->room - out->used, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= out->room - out->used) {
        out->cut = true;
        out->at[out->used] = '\0';
        return;
    }
    out->used += static_cast<size_t>(n);
}

void Family(MetricsText* out, const char* name, const char* type, const char* help) {
    Put(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

bool IsLocal(const VeltramCounters& c, unsigned node) {
    for (int i = 0; i < 16; ++i)
        if (node != 0 && c.LocalNodes[i] == node) return true;
    return false;
}

bool Heard(const VeltramSourceCounters& s) { return s.Received[0] != 0 || s.Received[1] != 0; }

}  // namespace

bool ReadStatusView(const VeltramApi& api, StatusView* v) {
    std::memset(v, 0, sizeof *v);
    v->users = api.GetUserNumber();
    v->netType = api.GetNetType(0);
    for (uint16_t n = 0; n < 2; ++n)
        if (api.GetNetStatus(n, &v->nets[n]) != 1) return false;
    for (uint16_t q = 0; q < 4; ++q) {
        v->sizes[q] = api.GetQueueSize(q);
        v->tails[q] = api.GetQueueTail(q);
    }
    v->counters.Size = sizeof v->counters;
    v->haveCounters = api.GetNetCounters(&v->counters) == 1;
    StationInfo info;
    info.counters = v->counters;
    info.known = v->haveCounters;
    JudgeHealth(api, info, &v->health);
    return true;
}

void WriteMetrics(MetricsText* out, const StatusView& v) {
    const VeltramCounters& c = v.counters;
    bool running = v.haveCounters && c.Running;

    Family(out, "veltram_running", "gauge", "1 while this computer's service runs (a net is usable).");
    Put(out, "veltram_running %d\n", running ? 1 : 0);
    Family(out, "veltram_degraded", "gauge",
           "1 while the station runs degraded (a link down, a net failed, a node used elsewhere), as "
           "status's exit status 3 says; the reasons are in status.");
    Put(out, "veltram_degraded %d\n", running && v.health.status == kDegraded ? 1 : 0);
    Family(out, "veltram_uptime_seconds", "gauge", "Seconds since the service started; 0 when it does not run.");
    Put(out, "veltram_uptime_seconds %lu\n", static_cast<unsigned long>(running ? c.UpSeconds : 0));
    Family(out, "veltram_users", "gauge", "Processes that have the library loaded.");
    Put(out, "veltram_users %u\n", v.users);
    Family(out, "veltram_net_type", "gauge", "The wire encoding in use (0 or 1).");
    Put(out, "veltram_net_type %u\n", v.netType);
    if (v.haveCounters) {
        Family(out, "veltram_local_node", "gauge", "1 for each node this computer hosts.");
        for (int i = 0; i < 16; ++i)
            if (c.LocalNodes[i]) Put(out, "veltram_local_node{node=\"%u\"} 1\n", c.LocalNodes[i]);
    }

    Family(out, "veltram_link_up", "gauge", "1 while the net's link is up, 0 while it is down.");
    for (int n = 0; n < 2; ++n)
        Put(out, "veltram_link_up{net=\"%s\"} %d\n", kNets[n],
            v.nets[n].LinkState == VELTRAM_LINK_UP ? 1 : 0);
    Family(out, "veltram_received_datagrams_total", "counter",
           "Valid datagrams received from other stations, by net.");
    for (int n = 0; n < 2; ++n)
        Put(out, "veltram_received_datagrams_total{net=\"%s\"} %lu\n", kNets[n],
            static_cast<unsigned long>(v.nets[n].RecvCount));
    Family(out, "veltram_sent_datagrams_total", "counter", "Datagrams this computer sent, by net.");
    for (int n = 0; n < 2; ++n)
        Put(out, "veltram_sent_datagrams_total{net=\"%s\"} %lu\n", kNets[n],
            static_cast<unsigned long>(v.nets[n].SendCount));

    if (v.haveCounters) {
        Family(out, "veltram_net_usable", "gauge",
               "1 while the net's socket is open; 0 when closed, failed or not started.");
        for (int n = 0; n < 2; ++n)
            Put(out, "veltram_net_usable{net=\"%s\"} %d\n", kNets[n],
                c.NetState[n] == VELTRAM_NET_USABLE ? 1 : 0);
        Family(out, "veltram_net_state", "gauge",
               "The net's socket state: 0 open, -1 not started, -4 closed, -8 set-up failed.");
        for (int n = 0; n < 2; ++n)
            Put(out, "veltram_net_state{net=\"%s\"} %ld\n", kNets[n], static_cast<long>(c.NetState[n]));
        Family(out, "veltram_dropped_datagrams_total", "counter",
               "Datagrams dropped, by net and reason: invalid (malformed), repeat (a copy already "
               "taken), not_for_us (addressed to no node of this computer).");
        for (int n = 0; n < 2; ++n) {
            const VeltramNetCounters& k = c.Nets[n];
            Put(out, "veltram_dropped_datagrams_total{net=\"%s\",reason=\"invalid\"} %lu\n", kNets[n],
                static_cast<unsigned long>(k.Invalid));
            Put(out, "veltram_dropped_datagrams_total{net=\"%s\",reason=\"repeat\"} %lu\n", kNets[n],
                static_cast<unsigned long>(k.Repeats));
            Put(out, "veltram_dropped_datagrams_total{net=\"%s\",reason=\"not_for_us\"} %lu\n",
                kNets[n], static_cast<unsigned long>(k.NotForUs));
        }
        Family(out, "veltram_filed_packets_total", "counter",
               "Packets filed, by the net their first copy came on and by queue.");
        for (int n = 0; n < 2; ++n)
            for (int q = 0; q < 4; ++q)
                Put(out, "veltram_filed_packets_total{net=\"%s\",queue=\"%s\"} %lu\n", kNets[n],
                    kQueues[q], static_cast<unsigned long>(c.Nets[n].Filed[q]));
        Family(out, "veltram_unfiled_packets_total", "counter",
               "Packets taken but filed in no queue (protocol services, types without a route here, "
               "messages too long), by net.");
        for (int n = 0; n < 2; ++n)
            Put(out, "veltram_unfiled_packets_total{net=\"%s\"} %lu\n", kNets[n],
                static_cast<unsigned long>(c.Nets[n].Unfiled));

        // Fields of later versions only when the library filled them.
        if (c.Size >= offsetof(VeltramCounters, NotSentSocket) + sizeof c.NotSentSocket) {
            Family(out, "veltram_not_sent_packets_total", "counter",
                   "Packets handed to SendDataPacket that went out on no wire of the net, by reason: "
                   "link_down (the link was down and the type does not pass it), socket (no usable "
                   "socket, or the send failed).");
            for (int n = 0; n < 2; ++n) {
                Put(out, "veltram_not_sent_packets_total{net=\"%s\",reason=\"link_down\"} %lu\n", kNets[n],
                    static_cast<unsigned long>(c.NotSentLinkDown[n]));
                Put(out, "veltram_not_sent_packets_total{net=\"%s\",reason=\"socket\"} %lu\n", kNets[n],
                    static_cast<unsigned long>(c.NotSentSocket[n]));
            }
        }
        if (c.Size >= offsetof(VeltramCounters, ForeignAgeMs) + sizeof c.ForeignAgeMs) {
            Family(out, "veltram_foreign_use_packets_total", "counter",
                   "Packets from another computer carrying one of this computer's nodes as their source.");
            for (int i = 0; i < 16; ++i)
                if (c.LocalNodes[i])
                    Put(out, "veltram_foreign_use_packets_total{node=\"%u\"} %lu\n", c.LocalNodes[i],
                        static_cast<unsigned long>(c.ForeignUse[i]));
        }
        if (c.Size >= offsetof(VeltramCounters, KeepAliveMs) + sizeof c.KeepAliveMs) {
            Family(out, "veltram_keepalives_sent_total", "counter", "Keep-alives sent, by net.");
            for (int n = 0; n < 2; ++n)
                Put(out, "veltram_keepalives_sent_total{net=\"%s\"} %lu\n", kNets[n],
                    static_cast<unsigned long>(c.KeepAlivesSent[n]));
            Family(out, "veltram_keepalive_period_seconds", "gauge",
                   "The keep-alive period the service started with; 0 when off.");
            Put(out, "veltram_keepalive_period_seconds %lu.%03lu\n", static_cast<unsigned long>(c.KeepAliveMs / 1000),
                static_cast<unsigned long>(c.KeepAliveMs % 1000));
        }

        if (c.Size >= offsetof(VeltramCounters, Auth) + sizeof c.Auth &&
            c.AuthMode != VELTRAM_AUTH_OFF) {
            Family(out, "veltram_auth_mode", "gauge",
                   "Node_Auth the service started with: 1 accept, 2 send, 3 require.");
            Put(out, "veltram_auth_mode %lu\n", static_cast<unsigned long>(c.AuthMode));
            Family(out, "veltram_auth_datagrams_total", "counter",
                   "Authenticated plant, by net and outcome: accepted, or dropped as plain (require), "
                   "unknown_key, bad_mac, replayed, old_run, not_control.");
            for (int n = 0; n < 2; ++n) {
                const VeltramAuthCounters& a = c.Auth[n];
                const struct {
                    const char* name;
                    uint32_t value;
                } rows[] = {{"accepted", a.Accepted},     {"plain", a.Plain},
                            {"unknown_key", a.UnknownKey}, {"bad_mac", a.BadMac},
                            {"replayed", a.Replayed},      {"old_run", a.OldRun},
                            {"not_control", a.NotControl}};
                for (const auto& r : rows)
                    Put(out, "veltram_auth_datagrams_total{net=\"%s\",outcome=\"%s\"} %lu\n",
                        kNets[n], r.name, static_cast<unsigned long>(r.value));
            }
        }

        Family(out, "veltram_source_last_heard_age_seconds", "gauge",
               "Seconds since a source node was last heard, by net; only sources heard since the "
               "service started, only nets they were heard on.");
        for (unsigned s = 0; s < 128; ++s) {
            const VeltramSourceCounters& k = c.Sources[s];
            if (!Heard(k)) continue;
            for (int n = 0; n < 2; ++n)
                if (k.HeardAgeMs[n] != VELTRAM_NEVER_HEARD)
                    Put(out,
                        "veltram_source_last_heard_age_seconds{source=\"%u\",net=\"%s\",local=\"%s\"} "
                        "%ld.%03ld\n",
                        s, kNets[n], IsLocal(c, s) ? "true" : "false",
                        static_cast<long>(k.HeardAgeMs[n] / 1000), static_cast<long>(k.HeardAgeMs[n] % 1000));
        }
        Family(out, "veltram_source_received_datagrams_total", "counter",
               "Valid datagrams from a source node, by net, repeats included.");
        for (unsigned s = 0; s < 128; ++s) {
            const VeltramSourceCounters& k = c.Sources[s];
            if (!Heard(k)) continue;
            for (int n = 0; n < 2; ++n)
                Put(out, "veltram_source_received_datagrams_total{source=\"%u\",net=\"%s\"} %lu\n", s,
                    kNets[n], static_cast<unsigned long>(k.Received[n]));
        }
    }

    Family(out, "veltram_queue_tail", "gauge", "The index of the entry the service fills next, by queue.");
    for (int q = 0; q < 4; ++q) Put(out, "veltram_queue_tail{queue=\"%s\"} %u\n", kQueues[q], v.tails[q]);
    Family(out, "veltram_queue_size_entries", "gauge", "Entries a queue's ring holds.");
    for (int q = 0; q < 4; ++q)
        Put(out, "veltram_queue_size_entries{queue=\"%s\"} %u\n", kQueues[q], v.sizes[q]);
    if (v.haveCounters) {
        Family(out, "veltram_queue_entries_written_total", "counter", "Entries written into a queue.");
        for (int q = 0; q < 4; ++q)
            Put(out, "veltram_queue_entries_written_total{queue=\"%s\"} %lu\n", kQueues[q],
                static_cast<unsigned long>(c.Entries[q]));
    }
}
