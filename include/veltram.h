/* veltram.h - the public interface of the VELTRAM network service.
 *
 * One header for both targets: the 32-bit Windows library veltram.dll
 * (stdcall exports, undecorated names) and libveltram.so on Linux (C ABI).
 * Results are unsigned 16-bit values, except GetLastReason's; 0 means
 * refused or nothing, except the local SetNetType, where 0 means done.
 * Arguments are 16-bit values, records passed by pointer, and
 * WaitQueueTail's 32-bit wait. Why a call failed is kept for the calling
 * thread: GetLastReason gives it.
 */
#ifndef VELTRAM_H
#define VELTRAM_H

#include <stdint.h>

/* The version of this header: VELTRAM_VERSION_MAJOR, _MINOR, _PATCH and
 * VELTRAM_VERSION_STRING ("1.0.0").
 *
 * The library's own version is in its file, not behind an export, so no
 * export is added for it: veltram.dll carries a VERSIONINFO resource
 * (read it with GetFileVersionInfo and VerQueryValue, "\\" gives the
 * fixed file version), libveltram.so carries an ELF note of name "Veltram",
 * type 1, whose text is the version ("1.0.0", zero-terminated; readelf -n
 * shows it, a process finds it through dl_iterate_phdr). `veltram --version`
 * prints both. The SONAME libveltram.so.1 changes only with the ABI. */
#include "veltram_version.h"

#if defined(_WIN32)
#define VELTRAM_CALL __stdcall
#if defined(VELTRAM_BUILDING_LIBRARY)
#define VELTRAM_EXPORT __declspec(dllexport)
#else
#define VELTRAM_EXPORT __declspec(dllimport)
#endif
#else
#define VELTRAM_CALL
#if defined(VELTRAM_BUILDING_LIBRARY)
#define VELTRAM_EXPORT __attribute__((visibility("default")))
#else
#define VELTRAM_EXPORT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Every export, once: its name and the 32-bit stack words of its arguments
 * (what stdcall removes; the .def's @n is four times it). The build makes
 * the .def and the version script from this list and checks each
 * definition against it; a loader can make its table of it:
 *
 *     #define ROW(name, words) { #name, words },
 *     VELTRAM_EXPORT_LIST(ROW)
 */
#define VELTRAM_EXPORT_LIST(X) \
    X(CreateBrdThread, 2)      \
    X(DeleteBrdThread, 1)      \
    X(SendDataPacket, 2)       \
    X(GetQueueSize, 1)         \
    X(GetQueueTail, 1)         \
    X(GetQueueData, 4)         \
    X(GetNetStatus, 2)         \
    X(GetNetType, 1)           \
    X(SetNetType, 2)           \
    X(GetUserNumber, 0)        \
    X(WaitQueueTail, 3)        \
    X(GetNetCounters, 1)       \
    X(GetLastReason, 2)

/* Queue ids for GetQueueSize, GetQueueTail and GetQueueData, each with the
 * name the tool, the bridge's topics and Python give it. */
#define VELTRAM_QUEUE_LIST(X)        \
    X(VELTRAM_QUEUE_RTDB, 0, "rtdb")   \
    X(VELTRAM_QUEUE_ALARM, 1, "alarm") \
    X(VELTRAM_QUEUE_PTP, 2, "ptp")     \
    X(VELTRAM_QUEUE_MSG, 3, "msg")

#define VELTRAM_QUEUE_ENUM_(name, id, text) name = id,
enum { VELTRAM_QUEUE_LIST(VELTRAM_QUEUE_ENUM_) };
#undef VELTRAM_QUEUE_ENUM_

/* Entry sizes of the four queues, and what their payload can hold. */
enum {
    VELTRAM_RTDB_ENTRY_SIZE = 512,
    VELTRAM_ALARM_RECORD_SIZE = 68,
    VELTRAM_PTP_ENTRY_SIZE = 512,
    VELTRAM_MSG_ENTRY_SIZE = 128,
    VELTRAM_ENTRY_PAYLOAD_MAX = 500,     /* RTDB and PTP entries */
    VELTRAM_MSG_PAYLOAD_MAX = 116,       /* message entries */
    VELTRAM_SEND_PAYLOAD_MAX = 496,      /* SendDataPacket: 16 + 496 = 512 */
    VELTRAM_BROADCAST = 0xFFFF           /* DestNode of a packet for all stations */
};

/* Link states reported in NetStatus.LinkState. */
enum { VELTRAM_LINK_UP = 0, VELTRAM_LINK_DOWN = 255 };

#pragma pack(push, 1)

/* Describes a packet to SendDataPacket and begins every RTDB, PTP and
 * message queue entry. Node numbers are plain (0..127, 0xFFFF = all). */
typedef struct PacketInfo {
    uint16_t DestNode;
    uint16_t SourceNode;
    uint16_t DataLength;
    uint16_t PacketType;
    uint16_t Param1;
    uint16_t Param2;
} PacketInfo;

/* The 94-byte status record of one net, copied out by GetNetStatus. */
typedef struct NetStatus {
    int32_t Irq;
    int32_t IoAddr;
    int32_t LinkState;       /* 0 up, 255 down */
    uint32_t RecvCount;      /* valid packets from other stations */
    uint32_t SendCount;      /* packets sent on this net */
    int32_t Reserved;
    char IpAddress[20];      /* local address, dotted text */
    char DriverName[30];
    char NetIp[20];
} NetStatus;

#pragma pack(pop)

/* Starts this computer's service for a node, or registers one more node. */
VELTRAM_EXPORT uint16_t VELTRAM_CALL CreateBrdThread(uint16_t node, uint16_t mode);
/* Removes a node; in the process that started the service, stops it. */
VELTRAM_EXPORT uint16_t VELTRAM_CALL DeleteBrdThread(uint16_t node);
/* Broadcasts one packet on both nets. In net type 1 the DataLength of a
 * record-carrying packet is rewritten to its compacted length. In a process
 * other than the service's owner it believes an owner found running for
 * 100 ms, so it may return 1 up to 100 ms after the owner died (the
 * datagram then still goes out, correct, from this process's own socket). */
VELTRAM_EXPORT uint16_t VELTRAM_CALL SendDataPacket(PacketInfo *info, const void *data);
VELTRAM_EXPORT uint16_t VELTRAM_CALL GetQueueSize(uint16_t queue);
VELTRAM_EXPORT uint16_t VELTRAM_CALL GetQueueTail(uint16_t queue);
/* Copies entry `index` of a queue. `data` holds 68 bytes for the alarm
 * queue, else the entry's DataLength (at most 500; 116 for messages).
 * 0 also when the service was overwriting the entry during the copy (a
 * reader a whole ring behind): what was copied is then not one entry. */
VELTRAM_EXPORT uint16_t VELTRAM_CALL GetQueueData(uint16_t queue, uint16_t index,
                                                  PacketInfo *info, void *data);
VELTRAM_EXPORT uint16_t VELTRAM_CALL GetNetStatus(uint16_t net, NetStatus *status);
VELTRAM_EXPORT uint16_t VELTRAM_CALL GetNetType(uint16_t which);
VELTRAM_EXPORT uint16_t VELTRAM_CALL SetNetType(uint16_t value, uint16_t station);
VELTRAM_EXPORT uint16_t VELTRAM_CALL GetUserNumber(void);

/* Waits for a queue's tail to move: returns the tail as soon as it differs
 * from `tail`, or the tail as it is once `milliseconds` have passed (at
 * once for 0); 0 for a queue id above 3. Threads of any process may wait
 * at once: up to 32 per queue sleep until the entry that moves the tail
 * wakes them, any more look every millisecond. A reader passes the tail it
 * has read up to:
 *
 *     pos = tail = GetQueueTail(q);
 *     for (;;) {
 *         tail = WaitQueueTail(q, tail, 1000);
 *         while (pos != tail) { GetQueueData(q, pos, &info, data); pos = (pos + 1) % size; }
 *     }
 */
VELTRAM_EXPORT uint16_t VELTRAM_CALL WaitQueueTail(uint16_t queue, uint16_t tail,
                                                   uint32_t milliseconds);

/* ---- Why a call failed (GetLastReason) --------------------------------- */

/* The reason of the calling thread's last export call: 0 when it did what
 * was asked, else one of these (never renumbered; new ones are added at the
 * end). Each is listed once, with the text GetLastReason gives for it; -19
 * and -20 come with a send that SendDataPacket handed over (it returns 1)
 * but that went out on no net, -21 with a SetNetType 2 or 3 that switched
 * the net type (it returns 0), -22 with a CreateBrdThread that did not
 * start because Node_Auth needs a key that was refused. A caller can make its table of it:
 *
 *     #define ROW(name, code, text) { code, #name, text },
 *     VELTRAM_REASON_LIST(ROW)
 */
#define VELTRAM_REASON_LIST(X)                                                                    \
    X(VELTRAM_OK, 0, "done")                                                                      \
    X(VELTRAM_E_NOT_LOADED, -1, "the library is not set up in this process")                      \
    X(VELTRAM_E_ARGUMENT, -2, "a record or buffer the call needs is missing")                     \
    X(VELTRAM_E_NODE, -3, "node number out of range")                                             \
    X(VELTRAM_E_QUEUE, -4, "no queue of that id (0 to 3)")                                        \
    X(VELTRAM_E_NET, -5, "no net of that index (0 or 1)")                                         \
    X(VELTRAM_E_INDEX, -6, "entry index beyond the queue's size")                                 \
    X(VELTRAM_E_LENGTH, -7, "payload longer than a packet holds")                                 \
    X(VELTRAM_E_NODE_EXISTS, -8, "the node is registered on this computer already")               \
    X(VELTRAM_E_NODES_FULL, -9, "this computer hosts as many nodes as it can")                    \
    X(VELTRAM_E_THREAD, -10, "the service thread or its event window did not start")              \
    X(VELTRAM_E_SOCKET, -11, "a net's socket could not be opened")                                \
    X(VELTRAM_E_NETS_FAILED, -12, "neither net could be set up (address, bind or an option)")     \
    X(VELTRAM_E_NOT_RUNNING, -13, "no service runs on this computer")                             \
    X(VELTRAM_E_NOT_STARTER, -14, "this process did not start the service")                       \
    X(VELTRAM_E_NO_QUEUES, -15, "the queue region is not mapped in this process")                 \
    X(VELTRAM_E_CHANGED, -16, "the entry was being written during the copy")                      \
    X(VELTRAM_E_RECORD_SIZE, -17, "the record's Size is too small")                               \
    X(VELTRAM_E_VALUE, -18, "value out of range")                                                 \
    X(VELTRAM_E_NOT_SENT_LINK_DOWN, -19,                                                          \
      "sent on no net: the links are down and the packet's type does not pass them")             \
    X(VELTRAM_E_NOT_SENT_SOCKET, -20, "sent on no net: no usable socket, or the system refused the send") \
    X(VELTRAM_E_CONFIG_WRITE, -21, "the configuration file could not be written")                 \
    X(VELTRAM_E_AUTH_KEY, -22, "Node_Auth needs a key that was refused: the service does not start")

#define VELTRAM_REASON_ENUM_(name, code, text) name = code,
enum { VELTRAM_REASON_LIST(VELTRAM_REASON_ENUM_) };
#undef VELTRAM_REASON_ENUM_

/* Returns the reason of the calling thread's last export call (0 when it
 * succeeded) and writes its one-line text into `text`, cut to `size` bytes
 * and always terminated when size > 0; `text` may be null. Changes no
 * reason itself. Works before and after the library is set up. */
VELTRAM_EXPORT int32_t VELTRAM_CALL GetLastReason(char *text, unsigned short size);

/* ---- The service's counters (GetNetCounters) -------------------------- */

/* What the service of this computer has seen since it started, read from
 * the shared state by any process. The record is versioned: the caller sets
 * Size to sizeof(VeltramCounters); the library fills at most that many bytes
 * (later versions only add fields at the end) and sets Size to how many it
 * filled and Version to its own version. */
enum {
    VELTRAM_COUNTERS_VERSION = 7,
    VELTRAM_NEVER_HEARD = -1       /* HeardAgeMs of a source not heard on that net */
};

/* VeltramCounters.NetState: the state of a net's socket, each with the word
 * the tool, the bridge, the metrics and Python show for it. NOT_STARTED: no
 * service has started; USABLE: open, it receives and sends; CLOSED: closed
 * by a stop or by the network stack; FAILED: its set-up failed (address,
 * bind or an option). */
#define VELTRAM_NET_STATE_LIST(X)                 \
    X(VELTRAM_NET_NOT_STARTED, -1, "not started") \
    X(VELTRAM_NET_USABLE, 0, "open")              \
    X(VELTRAM_NET_CLOSED, -4, "closed")           \
    X(VELTRAM_NET_FAILED, -8, "failed")

#define VELTRAM_NET_STATE_ENUM_(name, value, word) name = value,
enum { VELTRAM_NET_STATE_LIST(VELTRAM_NET_STATE_ENUM_) };
#undef VELTRAM_NET_STATE_ENUM_

#pragma pack(push, 1)

/* Per net; a packet that comes on nets C and D counts for net A and B. */
typedef struct VeltramNetCounters {
    uint32_t Invalid;     /* datagrams dropped as malformed (length, magic, source) */
    uint32_t Repeats;     /* packets dropped as copies already taken */
    uint32_t NotForUs;    /* addressed packets that no node of this computer takes */
    uint32_t Filed[4];    /* packets filed, by queue id, counted on the net their first copy came on */
    uint32_t Unfiled;     /* packets taken but filed in no queue: the protocol's services,
                             types without a route here, messages over 116 bytes */
} VeltramNetCounters;

/* Per source node, 0 to 127. */
typedef struct VeltramSourceCounters {
    int32_t HeardAgeMs[2];  /* milliseconds since it was last heard on net A, B;
                               VELTRAM_NEVER_HEARD when never */
    uint32_t Received[2]; /* valid datagrams from it on net A, B, repeats included */
} VeltramSourceCounters;

/* Per net: datagrams the service dropped before it believed them. Each
 * datagram is counted once, here or in VeltramNetCounters, never in both. */
typedef struct VeltramGuardCounters {
    uint32_t WrongSender; /* from another address than the one its source is bound to on this
                             net, or with a source of this computer from another computer */
    uint32_t Untrusted;   /* time sets and net type sets from a node not in Node_TrustedSources */
    uint32_t Unanswered;  /* time requests and pings over the answer budget */
    uint32_t Empty;       /* datagrams of no bytes */
    uint32_t OverLong;    /* datagrams longer than 512 bytes */
} VeltramGuardCounters;

/* Per net: what the authenticated plant (Node_Auth) took and dropped,
 * before anything else of the receive path saw it. */
typedef struct VeltramAuthCounters {
    uint32_t Accepted;    /* authenticated datagrams taken on */
    uint32_t Plain;       /* unauthenticated, dropped by Node_Auth=require */
    uint32_t UnknownKey;  /* sealed with a key id this station does not hold */
    uint32_t BadMac;      /* the MAC does not match: forged or damaged */
    uint32_t Replayed;    /* a counter already taken on this net, or behind its window */
    uint32_t OldRun;      /* from a run of its source older than the newest heard */
    uint32_t NotControl;  /* a time set or net type set without the control key */
} VeltramAuthCounters;

/* VeltramCounters.AuthMode: Node_Auth as the service started with it. */
enum {
    VELTRAM_AUTH_OFF = 0,      /* the plain wire; authenticated datagrams dropped by length */
    VELTRAM_AUTH_ACCEPT = 1,   /* sends plain, accepts both */
    VELTRAM_AUTH_SEND = 2,     /* sends authenticated, accepts both */
    VELTRAM_AUTH_REQUIRE = 3   /* sends authenticated, drops every other datagram */
};

/* Per source node: the address it is bound to on net A, B (0.0.0.0 while
 * it is not: never heard, or silent for 3 s), and what came for it
 * from other addresses. */
typedef struct VeltramSourceBinding {
    uint8_t Addr[2][4];
    uint8_t RefusedAddr[2][4];  /* the last address whose datagrams for it were dropped */
    uint32_t Refused[2];        /* its datagrams dropped as from another address */
} VeltramSourceBinding;

/* Per net: what the guards saw beyond the drops of VeltramGuardCounters. */
typedef struct VeltramGuardWatch {
    uint32_t Stale;             /* datagrams dropped as numbered far behind the window of a
                                   source still heard (a recording replayed) */
    int32_t StaleAgeMs;         /* milliseconds since the last; VELTRAM_NEVER_HEARD when none */
    uint32_t Unconfirmed;       /* time sets and net type sets not obeyed: their number jumped
                                   ahead of what the source confirmed */
    int32_t UnconfirmedAgeMs;
    uint32_t OwnNodeNotices;    /* "station is repeated" notices filed that another computer sent
                                   under a node of this one */
    int32_t OwnNodeNoticeAgeMs;
    uint32_t UnansweredByAddress; /* of Unanswered: refused by the budget of the requesting
                                     address */
    int32_t UnansweredAgeMs;    /* milliseconds since a budget last refused; VELTRAM_NEVER_HEARD */
} VeltramGuardWatch;

/* Per source node and net A, B: its bindings to a new address after a
 * silence, and the last datagram for it dropped as from another address. */
typedef struct VeltramSourceWatch {
    uint8_t PrevAddr[2][4];     /* the address it was bound to before the latest new one */
    uint32_t Rebound[2];        /* bindings to another address than the one before */
    int32_t ReboundAgeMs[2];    /* milliseconds since the latest; VELTRAM_NEVER_HEARD when none */
    int32_t RefusedAgeMs[2];    /* milliseconds since the last of Bindings[].Refused;
                                   VELTRAM_NEVER_HEARD when none */
} VeltramSourceWatch;

typedef struct VeltramCounters {
    uint32_t Size;            /* in: sizeof(VeltramCounters); out: bytes filled */
    uint32_t Version;         /* out: VELTRAM_COUNTERS_VERSION of the library */
    uint32_t Running;         /* 1 while this computer's service runs (a net usable) */
    uint32_t UpSeconds;       /* seconds since the service started; 0 when not running */
    int32_t NetState[2];      /* VELTRAM_NET_... of net A, B */
    uint16_t LocalNodes[16];  /* the nodes this computer hosts; 0 marks a free slot */
    uint16_t BasePort;        /* net A receives on it, net B on BasePort + 1 */
    uint16_t SingleComputer;  /* 1: packets also pass a net whose link is down */
    uint16_t RtdbReceiveMode; /* 1: RTDB receive mode (CreateBrdThread mode 1) */
    uint16_t IsVmbNode;       /* 1: a VMB node (nets C and D, alarm ring) */
    uint32_t Entries[4];      /* entries written, by queue id */
    VeltramNetCounters Nets[2];
    VeltramSourceCounters Sources[128];
    /* Version 2. Packets SendDataPacket handed over that went out on no
     * wire of net A, B: the link was down (and the type does not pass a
     * down link), or the net had no usable socket or the send failed. */
    uint32_t NotSentLinkDown[2];
    uint32_t NotSentSocket[2];
    /* Packets from another computer that carry the node of LocalNodes[i]
     * as their source, and milliseconds since the last one
     * (VELTRAM_NEVER_HEARD when none). */
    uint32_t ForeignUse[16];
    int32_t ForeignAgeMs[16];
    /* Keep-alives sent on net A, B, and the period in milliseconds the
     * service started with (Node_KeepAlive; 0 when off). */
    uint32_t KeepAlivesSent[2];
    uint32_t KeepAliveMs;
    /* The mask net A, B started with and the broadcast address its packets
     * go to (zeros for a net that did not start). */
    uint8_t NetMask[2][4];
    uint8_t Broadcast[2][4];
    /* Version 3. The service thread's one-second ticks since it started:
     * while it grows, the thread runs (a watchdog's proof of life). */
    uint32_t Ticks;
    /* Version 4: what the guards of the receive path dropped,
     * the trusted nodes, and each source's binding to its address. */
    VeltramGuardCounters Guards[2];
    uint16_t TrustedSet;          /* 1: Node_TrustedSources is set; 0: every node is obeyed */
    uint16_t Reserved;
    uint32_t TrustedSources[4];   /* bit n % 32 of word n / 32: node n is obeyed */
    VeltramSourceBinding Bindings[128];
    /* Version 5: words of the shared block that steer the station (the
     * owner, the nets' addresses, the base port) which the service found
     * changed by another process and put back since it started, and which
     * kinds (VELTRAM_RESTORED_... bits); what the guards saw without a key:
     * replays, unconfirmed commands, notices under this computer's nodes,
     * the answer budgets, and each source's new addresses and contested
     * bindings. */
    uint32_t Restored;
    uint32_t RestoredWords;
    VeltramGuardWatch Watch[2];
    VeltramSourceWatch SourceWatch[128];
    /* Version 6: the authenticated plant. The key ids the service holds
     * (0 marks a free slot) with their kinds (1 data, 2 control), the ones
     * that sign (0: none), this computer's run, and the drops per net. */
    uint32_t AuthMode;            /* VELTRAM_AUTH_... */
    uint32_t AuthRun;             /* 0 before the first authenticated start */
    uint8_t AuthKeyIds[8];
    uint8_t AuthKeyKinds[8];
    uint8_t AuthSignData;
    uint8_t AuthSignControl;
    uint16_t AuthReserved;
    VeltramAuthCounters Auth[2];
    /* The form of each source node's last datagram (bit n % 32 of word
     * n / 32), also of one dropped: authenticated, or plain. */
    uint32_t AuthSealedFrom[4];
    uint32_t AuthPlainFrom[4];
    /* Milliseconds since net A, B last dropped a datagram in Auth (any
     * reason but Accepted); VELTRAM_NEVER_HEARD when it never did. */
    int32_t AuthDropAgeMs[2];
    /* Version 7: key files the service read again without a restart and
     * took, and key files it refused (at its start or such a reload) since
     * it started; AuthKeyRefusedNow is 1 while the file refused last
     * stands, so the keys in use are older ones, or none. */
    uint32_t AuthKeyReloads;
    uint32_t AuthKeyRefusals;
    uint32_t AuthKeyRefusedNow;
    uint32_t AuthReserved7;
} VeltramCounters;

/* VeltramCounters.RestoredWords */
enum {
    VELTRAM_RESTORED_OWNER = 1,         /* the service's owner */
    VELTRAM_RESTORED_BROADCAST_A = 2,   /* net A's broadcast address */
    VELTRAM_RESTORED_BROADCAST_B = 4,
    VELTRAM_RESTORED_ADDRESS_A = 8,     /* net A's own address */
    VELTRAM_RESTORED_ADDRESS_B = 16,
    VELTRAM_RESTORED_BASE_PORT = 32
};

#pragma pack(pop)

/* Fills the caller's record (Size set first); 1 when filled, 0 when Size is
 * smaller than the first two fields. */
VELTRAM_EXPORT uint16_t VELTRAM_CALL GetNetCounters(VeltramCounters *counters);

#ifdef __cplusplus
}
#endif

#endif /* VELTRAM_H */
