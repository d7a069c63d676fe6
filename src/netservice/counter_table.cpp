/*
 * Describes the counters of a counters record as byte offsets and strides, and writes their values
 * as JSON members. CounterValue does the reading for both writers, so a row needs no code of its
 * own. CounterJson and CountersJson first ask CounterFilled whether the record's Size reaches the
 * whole row, then hand it to RowJson, which appends to a TextOut. Text that did not fit shows in
 * the TextOut's `cut`, and the writers then give back an empty string and 0 instead of broken
 * JSON. The tables are constant and the caller owns the buffer, so the calls share no changing
 * state.
 */
#include "netservice/counter_table.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "protocol/entry_decode.h"
#include "shared/text.h"

namespace veltram {

namespace {

using B = CounterBy;
using C = VeltramCounters;
// The strides of the rows below. For a row counted by net, the size of the per-net struct leads
// from net A's value to net B's; where the field is itself an array of words, kWord does. The
// source structs hold both nets side by side, so there kWord steps between nets and the struct's
// size between sources.
constexpr uint32_t kNet = sizeof(VeltramNetCounters);
constexpr uint32_t kGuard = sizeof(VeltramGuardCounters);
constexpr uint32_t kWord = sizeof(uint32_t);
constexpr uint32_t kSource = sizeof(VeltramSourceCounters);
constexpr uint32_t kBinding = sizeof(VeltramSourceBinding);

// Each macro gives the offset of net A's value: the array's start, which is its element 0, plus
// the field within one element. The sums have no parentheses, so use them as a whole initializer,
// not inside a larger expression.
#define NET(field) offsetof(C, Nets) + offsetof(VeltramNetCounters, field)
#define GUARD(field) offsetof(C, Guards) + offsetof(VeltramGuardCounters, field)
#define WATCH(field) offsetof(C, Watch) + offsetof(VeltramGuardWatch, field)
constexpr uint32_t kWatch = sizeof(VeltramGuardWatch);
#define AUTH(field) offsetof(C, Auth) + offsetof(VeltramAuthCounters, field)
constexpr uint32_t kAuth = sizeof(VeltramAuthCounters);
constexpr uint32_t kSourceWatch = sizeof(VeltramSourceWatch);

}  // namespace

// In family order: the rows of a Prometheus family follow each other, the
// first with the family's help.
const CounterRow kCounterRows[] = {
    {"invalid", nullptr, "veltram_dropped_datagrams_total", "invalid", B::Net, NET(Invalid), kNet, 0, 1,
     "Datagrams dropped, by net and reason: invalid (malformed), repeat (a copy already taken), "
     "not_for_us (addressed to no node of this computer), and before they were believed: "
     "wrong_sender (from an address not their source's), untrusted (a time or net type set from a "
     "node not trusted), unanswered (requests over the answer budget), empty, over_long."},
    {"repeats", nullptr, "veltram_dropped_datagrams_total", "repeat", B::Net, NET(Repeats), kNet, 0, 1,
     "Packets dropped as copies already taken."},
    {"not_for_us", nullptr, "veltram_dropped_datagrams_total", "not_for_us", B::Net, NET(NotForUs), kNet,
     0, 1, "Addressed packets that no node of this computer takes."},
    {"wrong_sender", nullptr, "veltram_dropped_datagrams_total", "wrong_sender", B::Net,
     GUARD(WrongSender), kGuard, 0, 4,
     "Datagrams from another address than the one their source is bound to on the net."},
    {"untrusted", nullptr, "veltram_dropped_datagrams_total", "untrusted", B::Net, GUARD(Untrusted),
     kGuard, 0, 4, "Time sets and net type sets from a node not in Node_TrustedSources."},
    {"unanswered", nullptr, "veltram_dropped_datagrams_total", "unanswered", B::Net, GUARD(Unanswered),
     kGuard, 0, 4, "Time requests and pings over the answer budget."},
    {"empty", nullptr, "veltram_dropped_datagrams_total", "empty", B::Net, GUARD(Empty), kGuard, 0, 4,
     "Datagrams of no bytes."},
    {"over_long", nullptr, "veltram_dropped_datagrams_total", "over_long", B::Net, GUARD(OverLong),
     kGuard, 0, 4, "Datagrams longer than 512 bytes."},
    {"stale", nullptr, "veltram_dropped_datagrams_total", "stale", B::Net, WATCH(Stale), kWatch, 0, 5,
     "Datagrams numbered far behind the window of a source still heard: a recording replayed."},
    // The authenticated plant's drops: before anything else saw them.
    {"plain", "auth", "veltram_dropped_datagrams_total", "unauthenticated", B::Net, AUTH(Plain), kAuth, 0, 6,
     "Unauthenticated datagrams, dropped by Node_Auth=require."},
    {"unknown_key", "auth", "veltram_dropped_datagrams_total", "unknown_key", B::Net, AUTH(UnknownKey), kAuth, 0,
     6, "Datagrams sealed with a key id this station does not hold."},
    {"bad_mac", "auth", "veltram_dropped_datagrams_total", "bad_mac", B::Net, AUTH(BadMac), kAuth, 0, 6,
     "Datagrams whose MAC does not match: forged or damaged."},
    {"replayed", "auth", "veltram_dropped_datagrams_total", "replayed", B::Net, AUTH(Replayed), kAuth, 0, 6,
     "Authenticated datagrams whose counter was taken on this net already, or lies behind its window."},
    {"old_run", "auth", "veltram_dropped_datagrams_total", "old_run", B::Net, AUTH(OldRun), kAuth, 0, 6,
     "Authenticated datagrams of a run of their source older than the newest heard."},
    {"not_control", "auth", "veltram_dropped_datagrams_total", "not_control", B::Net, AUTH(NotControl), kAuth, 0,
     6, "Time sets and net type sets not sealed with the control key."},
    {"accepted", "auth", "veltram_auth_accepted_datagrams_total", nullptr, B::Net, AUTH(Accepted), kAuth, 0, 6,
     "Authenticated datagrams taken, by net."},
    {"filed", nullptr, "veltram_filed_packets_total", nullptr, B::NetQueue, NET(Filed), kNet, kWord, 1,
     "Packets filed, by the net their first copy came on and by queue."},
    {"unfiled", nullptr, "veltram_unfiled_packets_total", nullptr, B::Net, NET(Unfiled), kNet, 0, 1,
     "Packets taken but filed in no queue (protocol services, types without a route here, "
     "messages too long), by net."},
    {"link_down", "not_sent", "veltram_not_sent_packets_total", "link_down", B::Net,
     offsetof(C, NotSentLinkDown), kWord, 0, 2,
     "Packets handed to SendDataPacket that went out on no wire of the net, by reason: link_down "
     "(the link was down and the type does not pass it), socket (no usable socket, or the send "
     "failed)."},
    {"socket", "not_sent", "veltram_not_sent_packets_total", "socket", B::Net, offsetof(C, NotSentSocket),
     kWord, 0, 2, "Packets that went out on no wire of the net: no usable socket, or the send failed."},
    {"keepalives_sent", nullptr, "veltram_keepalives_sent_total", nullptr, B::Net,
     offsetof(C, KeepAlivesSent), kWord, 0, 2, "Keep-alives sent, by net."},
    {"entries", nullptr, "veltram_queue_entries_written_total", nullptr, B::Queue, offsetof(C, Entries), 0,
     kWord, 1, "Entries written into a queue."},
    {"foreign_use", nullptr, "veltram_foreign_use_packets_total", nullptr, B::LocalNode,
     offsetof(C, ForeignUse), 0, kWord, 2,
     "Packets from another computer carrying one of this computer's nodes as their source."},
    {"ticks", nullptr, "veltram_service_ticks_total", nullptr, B::Station, offsetof(C, Ticks), 0, 0, 3,
     "The service thread's one-second ticks since it started: while it grows, the thread runs."},
    {"restored", nullptr, "veltram_restored_words_total", nullptr, B::Station, offsetof(C, Restored), 0, 0, 5,
     "Times the service found words of the shared block that steer it (the owner, the nets' addresses, "
     "the base port) changed by another process, and put them back."},
    {"auth_key_reloads", nullptr, "veltram_auth_key_reloads_total", nullptr, B::Station,
     offsetof(C, AuthKeyReloads), 0, 0, 7,
     "Key files the service read again without a restart and took."},
    {"auth_key_refusals", nullptr, "veltram_auth_key_refusals_total", nullptr, B::Station,
     offsetof(C, AuthKeyRefusals), 0, 0, 7,
     "Key files the service refused, at its start or when it read them again."},
    {"unconfirmed", nullptr, "veltram_unconfirmed_commands_total", nullptr, B::Net, WATCH(Unconfirmed), kWatch, 0,
     5, "Time sets and net type sets not obeyed: their number jumped ahead of what the source confirmed."},
    {"own_node_notices", nullptr, "veltram_own_node_notices_total", nullptr, B::Net, WATCH(OwnNodeNotices),
     kWatch, 0, 5, "\"Station is repeated\" notices that another computer sent under a node of this one."},
    {"unanswered_by_address", nullptr, "veltram_unanswered_by_address_total", nullptr, B::Net,
     WATCH(UnansweredByAddress), kWatch, 0, 5,
     "Time requests and pings refused by the answer budget of the requesting address."},
    {"received", nullptr, "veltram_source_received_datagrams_total", nullptr, B::SourceNet,
     offsetof(C, Sources) + offsetof(VeltramSourceCounters, Received), kWord, kSource, 1,
     "Valid datagrams from a source node, by net, repeats included."},
    {"refused", nullptr, "veltram_source_refused_datagrams_total", nullptr, B::SourceNet,
     offsetof(C, Bindings) + offsetof(VeltramSourceBinding, Refused), kWord, kBinding, 4,
     "Datagrams of a source node dropped as from another address than the one it is bound to, by "
     "net."},
    {"rebound", nullptr, "veltram_source_rebound_total", nullptr, B::SourceNet,
     offsetof(C, SourceWatch) + offsetof(VeltramSourceWatch, Rebound), kWord, kSourceWatch, 5,
     "Times a source node was bound to another address than the one before, by net."},
};
// Taken from the array itself, so a new row is counted without a change here. It must stay in this
// file, where the array's size is known; the header declares the array without one.
const int kCounterRowCount = sizeof kCounterRows / sizeof kCounterRows[0];

#undef NET
#undef GUARD
#undef WATCH
#undef AUTH

namespace {

// One net state with its word. The rows come from the list in the public header.
struct NetStateRow {
    int32_t Value;
    const char* Word;
};
// The list calls this macro once per state. The name goes unused here, so a state added to the
// list gets its word without a change in this file.
#define VELTRAM_NET_STATE_ROW_(name, value, word) {value, word},
constexpr NetStateRow kNetStates[] = {VELTRAM_NET_STATE_LIST(VELTRAM_NET_STATE_ROW_)};
#undef VELTRAM_NET_STATE_ROW_

// The cast matches the %lu of the callers: arguments of a printf-style call are not converted to
// the format's type, and uint32_t need not be unsigned long.
unsigned long Value(const C& c, const CounterRow& r, int index, int net) {
    return static_cast<unsigned long>(CounterValue(c, r, index, net));
}

// One row's member for one net, or for the station.
void RowJson(TextOut* o, const C& c, const CounterRow& r, int net) {
    // There is no default case, so a compiler that checks enum switches can point here when
    // CounterBy grows. Such a kind would otherwise write nothing, though CountersJson has already
    // put its comma.
    switch (r.By) {
        case B::Station:
        case B::Net: TextPut(o, "\"%s\":%lu", r.Name, Value(c, r, 0, net)); break;
        // Both kinds can pass `net` on, because CounterValue sets it to 0 for a row that is not
        // counted by net.
        case B::Queue:
        case B::NetQueue:
            TextPut(o, "\"%s\":{", r.Name);
            for (int q = 0; q < CounterIndexes(r); ++q)
                TextPut(o, "%s\"%s\":%lu", q ? "," : "", QueueName(q), Value(c, r, q, net));
            TextPut(o, "}");
            break;
        case B::LocalNode: {
            TextPut(o, "\"%s\":{", r.Name);
            // The comma hangs on what was written, not on the slot number, since the first slots
            // may be empty. Slots holding 0, 12, 0, 30 give {"12":a,"30":b}.
            bool first = true;
            for (int i = 0; i < 16; ++i)
                if (c.LocalNodes[i]) {
                    TextPut(o, "%s\"%u\":%lu", first ? "" : ",", c.LocalNodes[i], Value(c, r, i, 0));
                    first = false;
                }
            TextPut(o, "}");
            break;
        }
        case B::SourceNet: {
            TextPut(o, "\"%s\":{", r.Name);
            bool first = true;
            for (int s = 0; s < 128; ++s) {
                // Both nets go into one pair, so the `net` argument plays no part for these rows.
                // A source with 5 on net A and 0 on net B is written as "12":[5,0]; one with 0 on
                // both is left out, and when that holds for all of them the member is an empty
                // object.
                unsigned long a = Value(c, r, s, 0), b = Value(c, r, s, 1);
                if (a == 0 && b == 0) continue;
                TextPut(o, "%s\"%d\":[%lu,%lu]", first ? "" : ",", s, a, b);
                first = false;
            }
            TextPut(o, "}");
            break;
        }
    }
}

}  // namespace

const char* NetStateWord(int32_t state) {
    for (const NetStateRow& s : kNetStates)
        if (s.Value == state) return s.Word;
    // A state from a newer or damaged record still gives a printable word, so callers need no null
    // check.
    return "?";
}

int CounterIndexes(const CounterRow& row) {
    switch (row.By) {
        case B::Queue:
        // Queue ids start at 0, so the highest id plus one is their number. RowJson and
        // CounterFilled both rely on it.
        case B::NetQueue: return VELTRAM_QUEUE_MSG + 1;
        case B::LocalNode: return 16;
        case B::SourceNet: return 128;
        case B::Station:
        case B::Net: break;
    }
    // Rows counted by station or by net alone have a single index, 0.
    return 1;
}

bool CounterByNet(const CounterRow& row) {
    return row.By == B::Net || row.By == B::NetQueue || row.By == B::SourceNet;
}

bool CounterFilled(const C& c, const CounterRow& row) {
    // Offset of the row's last value: net B where nets count, and the highest index. For
    // "received" that is Offset + 4 + 127 * 16, or Offset + 2036, so Size must reach Offset +
    // 2040.
    uint32_t last = row.Offset + (CounterByNet(row) ? row.NetStride : 0) +
                    static_cast<uint32_t>(CounterIndexes(row) - 1) * row.Stride;
    // A row counts as filled when its last value lies within Size, so a half-covered row is left
    // out instead of showing zeros for the rest. The second test keeps the row inside this build's
    // own struct, whatever Size says.
    return c.Size >= last + kWord && last + kWord <= sizeof(C);
}

uint32_t CounterValue(const C& c, const CounterRow& row, int index, int net) {
    // Out-of-range arguments read as 0, which a caller cannot tell from a counter that stands at
    // 0. Size is not looked at here either: ask CounterFilled first.
    if (index < 0 || index >= CounterIndexes(row) || net < 0 || net > 1) return 0;
    if (!CounterByNet(row)) net = 0;
    // For "filed" on net B and queue 2 this is Offset + 32 + 8: one VeltramNetCounters further,
    // then two words.
    uint32_t at = row.Offset + static_cast<uint32_t>(net) * row.NetStride +
                  static_cast<uint32_t>(index) * row.Stride;
    if (at + kWord > sizeof(C)) return 0;
    uint32_t v;
    // Copied bytewise, so the read at a computed offset does not depend on a pointer cast to
    // another type.
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(&c) + at, sizeof v);
    return v;
}

size_t CounterJson(char* out, size_t room, const C& c, const CounterRow& row, int net) {
    // With no room the text starts out as cut, and `out` is not touched in this function, so a
    // null `out` with room 0 ends in the plain 0 below.
    TextOut o = {out, room, 0, room == 0};
    if (room) out[0] = '\0';
    // A row that is not filled writes nothing, so the result is 0 with an empty string, the same
    // as for text that did not fit.
    if (CounterFilled(c, row)) RowJson(&o, c, row, net);
    if (o.cut) {
        if (room) out[0] = '\0';
        return 0;
    }
    return o.used;
}

size_t CountersJson(char* out, size_t room, const C& c, CounterPart part, int net) {
    TextOut o = {out, room, 0, room == 0};
    if (room) out[0] = '\0';
    // Picks the rows of the asked part that the record really holds. With a shorter record from an
    // older library the newer rows drop out.
    auto in = [&](const CounterRow& r) {
        if (!CounterFilled(c, r)) return false;
        switch (part) {
            case CounterPart::Net: return r.By == B::Net || r.By == B::NetQueue;
            case CounterPart::Sources: return r.By == B::SourceNet;
            case CounterPart::Station: break;
        }
        return r.By == B::Station || r.By == B::Queue || r.By == B::LocalNode;
    };
    // Rows without a group are in no common group, so two of them in a row open and close nothing.
    auto sameGroup = [](const CounterRow* a, const CounterRow& b) {
        return a && a->Group && b.Group && std::strcmp(a->Group, b.Group) == 0;
    };
    // Rows passed over do not change it, so a row of another part lying between two members of a
    // group would not split the group. Two members with a written row of another kind between them
    // would open the group twice and repeat its key, so keep a group's rows together in the table.
    const CounterRow* last = nullptr;   // the last row written
    for (int i = 0; i < kCounterRowCount; ++i) {
        const CounterRow& r = kCounterRows[i];
        if (!in(r)) continue;
        // The old group closes before the next member's comma. From "accepted" to "filed" the text
        // runs ,"auth":{...,"accepted":N} and then ,"filed":{...}.
        if (last && last->Group && !sameGroup(last, r)) TextPut(&o, "}");
        // The opening brace takes the place of the comma before a group's first member. Every
        // other row gets a leading comma, even the first one written, so the caller must already
        // have a member in front.
        if (r.Group && !sameGroup(last, r))
            TextPut(&o, ",\"%s\":{", r.Group);   // the group's first member
        else
            TextPut(&o, ",");
        // A negative net stands for net A; for the Station and Sources parts the value of `net`
        // makes no difference.
        RowJson(&o, c, r, net < 0 ? 0 : net);
        last = &r;
    }
    // The loop closes a group when a later row follows it, so a group that ends the output is
    // closed here.
    if (last && last->Group) TextPut(&o, "}");
    // One check after all rows is enough, because `cut` covers the whole text. What did fit is
    // thrown away, as it may end in the middle of a member.
    if (o.cut) {
        if (room) out[0] = '\0';
        return 0;
    }
    return o.used;
}

}  // namespace veltram
