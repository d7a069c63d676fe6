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

using veltram::CounterBy;
using veltram::CounterRow;

// Indexed by net number, 0 for A and 1 for B, the same index that the arrays of the status and the
// counters use.
const char* const kNets[] = {"A", "B"};

#if defined(__GNUC__)
// Lets GCC and Clang check the arguments against the format (parameter 2, values from 3 on), as
// they do for printf.
__attribute__((format(printf, 2, 3)))
#endif
void Put(MetricsText* out, const char* format, ...) {
    // Once a piece did not fit, later ones are refused too, even if they are short enough. The
    // text therefore stays an unbroken beginning and never has a gap in the middle.
    if (out->cut) return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(out->at + out->used, out->room - out->used, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, without the terminator. With 10 bytes left, 9
    // characters fit; a result of 10 means that the last one was lost, hence ">=".
    if (n < 0 || static_cast<size_t>(n) >= out->room - out->used) {
        out->cut = true;
        // Takes back the part that was written, so the text ends after the last complete piece and
        // not within a sample.
        out->at[out->used] = '\0';
        return;
    }
    // The terminator is not counted, so the next piece overwrites it and the text stays one
    // string.
    out->used += static_cast<size_t>(n);
}

// Has to be called once per metric and before its samples: Prometheus's text format wants HELP and
// TYPE ahead of them and allows no second pair for the same name.
void Family(MetricsText* out, const char* name, const char* type, const char* help) {
    Put(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// Free slots of LocalNodes hold 0, so node 0 is ruled out explicitly; otherwise a free slot would
// make source 0 look like a node of this computer.
bool IsLocal(const VeltramCounters& c, unsigned node) {
    for (int i = 0; i < 16; ++i)
        if (node != 0 && c.LocalNodes[i] == node) return true;
    return false;
}

// One datagram on either net is enough. The test uses the counts and not the ages, so a source
// that fell silent long ago still counts as heard.
bool Heard(const VeltramSourceCounters& s) { return s.Received[0] != 0 || s.Received[1] != 0; }

// "The net's socket state: 0 open, -1 not started, ...", from the header's list.
const char* NetStateHelp() {
    // Built on the first call and kept, so the returned pointer stays valid after the function
    // ends and later calls skip the work.
    static char help[160];
    if (help[0]) return help;
    size_t used = static_cast<size_t>(std::snprintf(help, sizeof help, "The net's socket state:"));
// Expanded once for each entry of the list, appending "value word" at the current end. A comma
// goes before an entry unless its value is -1. A state added to the header's list appears in the
// help without a change here.
#define VELTRAM_NET_STATE_HELP_(name, value, word)                                             \
    used += static_cast<size_t>(std::snprintf(help + used, sizeof help - used, "%s %d %s",       \
                                              value == -1 ? "" : ",", value, word));
    VELTRAM_NET_STATE_LIST(VELTRAM_NET_STATE_HELP_)
#undef VELTRAM_NET_STATE_HELP_
    std::snprintf(help + used, sizeof help - used, ".");
    return help;
}

// The samples of one row of the counter table.
void CounterSamples(MetricsText* out, const VeltramCounters& c, const CounterRow& r) {
    // Starts with a comma because it is placed after another label inside the braces, as in
    // {queue="...",reason="..."}. It stays empty for a row without a reason. The Station case
    // prints no braces and does not use it.
    char reason[48] = "";
    if (r.Reason) std::snprintf(reason, sizeof reason, ",reason=\"%s\"", r.Reason);
    const char* name = r.Metric;
    // The row's kind decides which labels are written and what the two indexes of CounterValue
    // mean: the first is the queue, the local slot or the source, the second is the net. An index
    // that does not apply is passed as 0.
    switch (r.By) {
        case CounterBy::Station:
            Put(out, "%s %lu\n", name, static_cast<unsigned long>(veltram::CounterValue(c, r, 0, 0)));
            break;
        case CounterBy::Queue:
            for (int q = 0; q < 4; ++q)
                Put(out, "%s{queue=\"%s\"%s} %lu\n", name, QueueName(q), reason,
                    static_cast<unsigned long>(veltram::CounterValue(c, r, q, 0)));
            break;
        // The value is looked up by slot, but the label carries the node number: node 12 in slot 0
        // reads index 0 and prints node="12". Free slots give no sample.
        case CounterBy::LocalNode:
            for (int i = 0; i < 16; ++i)
                if (c.LocalNodes[i])
                    Put(out, "%s{node=\"%u\"%s} %lu\n", name, c.LocalNodes[i], reason,
                        static_cast<unsigned long>(veltram::CounterValue(c, r, i, 0)));
            break;
        case CounterBy::Net:
            for (int n = 0; n < 2; ++n)
                Put(out, "%s{net=\"%s\"%s} %lu\n", name, kNets[n], reason,
                    static_cast<unsigned long>(veltram::CounterValue(c, r, 0, n)));
            break;
        case CounterBy::NetQueue:
            for (int n = 0; n < 2; ++n)
                for (int q = 0; q < 4; ++q)
                    Put(out, "%s{net=\"%s\",queue=\"%s\"%s} %lu\n", name, kNets[n], QueueName(q), reason,
                        static_cast<unsigned long>(veltram::CounterValue(c, r, q, n)));
            break;
        case CounterBy::SourceNet:
            // Only the sources heard since the service started.
            for (int s = 0; s < 128; ++s) {
                // Without this each row would give 128 * 2 = 256 samples, nearly all zero on a
                // small plant. A source heard on one net still gets both lines, so the silent net
                // shows as 0.
                if (!Heard(c.Sources[s])) continue;
                for (int n = 0; n < 2; ++n)
                    Put(out, "%s{source=\"%d\",net=\"%s\"%s} %lu\n", name, s, kNets[n], reason,
                        static_cast<unsigned long>(veltram::CounterValue(c, r, s, n)));
            }
            break;
    }
}

// Every counter of the table the library filled, family by family; a
// family's rows follow each other in the table, the first with its help.
void WriteCounters(MetricsText* out, const VeltramCounters& c) {
    // Remembers the family whose header was written last. Since only neighbours are compared, rows
    // of one metric that were separated in the table would get a second header.
    const char* family = "";
    for (int i = 0; i < veltram::kCounterRowCount; ++i) {
        const CounterRow& r = veltram::kCounterRows[i];
        // Tested before the family, so a metric with no filled row leaves no header behind. If
        // just its first row is unfilled, the next filled one writes the header with its own help.
        if (!veltram::CounterFilled(c, r)) continue;
        if (std::strcmp(family, r.Metric) != 0) {
            Family(out, r.Metric, "counter", r.Help);
            family = r.Metric;
        }
        CounterSamples(out, c, r);
    }
}

}  // namespace

bool ReadStatusView(const VeltramApi& api, StatusView* v) {
    // Fields that a failed or partial read does not reach are then zero, among them the counters
    // when GetNetCounters does not succeed.
    std::memset(v, 0, sizeof *v);
    v->users = api.GetUserNumber();
    v->netType = api.GetNetType(0);
    // A net whose status cannot be read ends the whole read. The view is then only partly filled,
    // so it must not be used after a false return.
    for (uint16_t n = 0; n < 2; ++n)
        if (api.GetNetStatus(n, &v->nets[n]) != 1) return false;
    for (uint16_t q = 0; q < 4; ++q) {
        v->sizes[q] = api.GetQueueSize(q);
        v->tails[q] = api.GetQueueTail(q);
    }
    // Set before the call, which receives the structure with its size in it; after the memset it
    // would otherwise be 0.
    v->counters.Size = sizeof v->counters;
    // Failing here is not an error of the function: the view stays usable, and WriteMetrics leaves
    // out the families that need the counters.
    v->haveCounters = api.GetNetCounters(&v->counters) == 1;
    // JudgeHealth gets the counters just read together with whether they are valid, so the verdict
    // and the printed numbers rest on the same reading.
    StationInfo info;
    info.counters = v->counters;
    info.known = v->haveCounters;
    JudgeHealth(api, info, &v->health);
    return true;
}

// Works from the view alone and makes no library call, so a scrape shows one reading throughout.
// The order is station, nets, counters, sources, queues.
void WriteMetrics(MetricsText* out, const StatusView& v) {
    const VeltramCounters& c = v.counters;
    // Running can be believed only if the counters were read. Without them the station is shown as
    // not running, and uptime and degraded become 0.
    bool running = v.haveCounters && c.Running;

    Family(out, "veltram_running", "gauge", "1 while this computer's service runs (a net is usable).");
    Put(out, "veltram_running %d\n", running ? 1 : 0);
    Family(out, "veltram_degraded", "gauge",
           "1 while the station runs degraded (a link down, a net failed, a node used elsewhere), as "
           "status's exit status 3 says; the reasons are in status.");
    // Also 0 when no station runs, so an alert has to look at veltram_running as well to tell a
    // healthy station from an absent one.
    Put(out, "veltram_degraded %d\n", running && v.health.status == kDegraded ? 1 : 0);
    Family(out, "veltram_uptime_seconds", "gauge", "Seconds since the service started; 0 when it does not run.");
    Put(out, "veltram_uptime_seconds %lu\n", static_cast<unsigned long>(running ? c.UpSeconds : 0));
    Family(out, "veltram_users", "gauge", "Processes that have the library loaded.");
    Put(out, "veltram_users %u\n", v.users);
    Family(out, "veltram_net_type", "gauge", "The wire encoding in use (0 or 1).");
    Put(out, "veltram_net_type %u\n", v.netType);
    // Left out when the counters could not be read: a missing family says "not known", where a 0
    // would claim a measurement.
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
        Family(out, "veltram_net_state", "gauge", NetStateHelp());
        for (int n = 0; n < 2; ++n)
            Put(out, "veltram_net_state{net=\"%s\"} %ld\n", kNets[n], static_cast<long>(c.NetState[n]));
        WriteCounters(out, c);
        // Compares the end of the field, its offset plus its size, with the size reported in the
        // structure. A 4-byte field at offset 100 would need a Size of at least 104; with less,
        // the family is left out.
        if (c.Size >= offsetof(VeltramCounters, KeepAliveMs) + sizeof c.KeepAliveMs) {
            Family(out, "veltram_keepalive_period_seconds", "gauge",
                   "The keep-alive period the service started with; 0 when off.");
            // Milliseconds printed as seconds in whole-number arithmetic: 1500 gives "1.500" and
            // 50 gives "0.050". Without the zero padding 50 would read "0.50", ten times too long.
            Put(out, "veltram_keepalive_period_seconds %lu.%03lu\n", static_cast<unsigned long>(c.KeepAliveMs / 1000),
                static_cast<unsigned long>(c.KeepAliveMs % 1000));
        }

        if (c.Size >= offsetof(VeltramCounters, Auth) + sizeof c.Auth &&
            c.AuthMode != VELTRAM_AUTH_OFF) {
            // With authentication off the family is absent altogether and not 0, so a query must
            // allow for a missing series.
            Family(out, "veltram_auth_mode", "gauge",
                   "Node_Auth the service started with: 1 accept, 2 send, 3 require.");
            Put(out, "veltram_auth_mode %lu\n", static_cast<unsigned long>(c.AuthMode));
        }

        Family(out, "veltram_source_last_heard_age_seconds", "gauge",
               "Seconds since a source node was last heard, by net; only sources heard since the "
               "service started, only nets they were heard on.");
        for (unsigned s = 0; s < 128; ++s) {
            const VeltramSourceCounters& k = c.Sources[s];
            if (!Heard(k)) continue;
            // The marker for "never heard" is not an age and would show as a meaningless number. A
            // source heard on net A alone therefore gets one line here, though its counters have
            // two.
            for (int n = 0; n < 2; ++n)
                if (k.HeardAgeMs[n] != VELTRAM_NEVER_HEARD)
                    Put(out,
                        "veltram_source_last_heard_age_seconds{source=\"%u\",net=\"%s\",local=\"%s\"} "
                        "%ld.%03ld\n",
                        s, kNets[n], IsLocal(c, s) ? "true" : "false",
                        static_cast<long>(k.HeardAgeMs[n] / 1000), static_cast<long>(k.HeardAgeMs[n] % 1000));
        }
    }

    // Tails and sizes come from calls of their own and not from the counters, so these two
    // families are written even when the counters could not be read.
    Family(out, "veltram_queue_tail", "gauge", "The index of the entry the service fills next, by queue.");
    for (int q = 0; q < 4; ++q) Put(out, "veltram_queue_tail{queue=\"%s\"} %u\n", QueueName(q), v.tails[q]);
    Family(out, "veltram_queue_size_entries", "gauge", "Entries a queue's ring holds.");
    for (int q = 0; q < 4; ++q)
        Put(out, "veltram_queue_size_entries{queue=\"%s\"} %u\n", QueueName(q), v.sizes[q]);
}
