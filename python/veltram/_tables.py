"""Generated from veltram.h and the library's tables by python/tables: do not edit."""
# flake8: noqa

VERSION = "1.0.0"

# GetLastReason's codes: code -> (name, text).
REASONS = {
    0: ("VELTRAM_OK", "done"),
    -1: ("VELTRAM_E_NOT_LOADED", "the library is not set up in this process"),
    -2: ("VELTRAM_E_ARGUMENT", "a record or buffer the call needs is missing"),
    -3: ("VELTRAM_E_NODE", "node number out of range"),
    -4: ("VELTRAM_E_QUEUE", "no queue of that id (0 to 3)"),
    -5: ("VELTRAM_E_NET", "no net of that index (0 or 1)"),
    -6: ("VELTRAM_E_INDEX", "entry index beyond the queue's size"),
    -7: ("VELTRAM_E_LENGTH", "payload longer than a packet holds"),
    -8: ("VELTRAM_E_NODE_EXISTS", "the node is registered on this computer already"),
    -9: ("VELTRAM_E_NODES_FULL", "this computer hosts as many nodes as it can"),
    -10: ("VELTRAM_E_THREAD", "the service thread or its event window did not start"),
    -11: ("VELTRAM_E_SOCKET", "a net's socket could not be opened"),
    -12: ("VELTRAM_E_NETS_FAILED", "neither net could be set up (address, bind or an option)"),
    -13: ("VELTRAM_E_NOT_RUNNING", "no service runs on this computer"),
    -14: ("VELTRAM_E_NOT_STARTER", "this process did not start the service"),
    -15: ("VELTRAM_E_NO_QUEUES", "the queue region is not mapped in this process"),
    -16: ("VELTRAM_E_CHANGED", "the entry was being written during the copy"),
    -17: ("VELTRAM_E_RECORD_SIZE", "the record's Size is too small"),
    -18: ("VELTRAM_E_VALUE", "value out of range"),
    -19: ("VELTRAM_E_NOT_SENT_LINK_DOWN", "sent on no net: the links are down and the packet's type does not pass them"),
    -20: ("VELTRAM_E_NOT_SENT_SOCKET", "sent on no net: no usable socket, or the system refused the send"),
    -21: ("VELTRAM_E_CONFIG_WRITE", "the configuration file could not be written"),
    -22: ("VELTRAM_E_AUTH_KEY", "Node_Auth needs a key that was refused: the service does not start"),
}
OK = 0
E_NOT_LOADED = -1
E_ARGUMENT = -2
E_NODE = -3
E_QUEUE = -4
E_NET = -5
E_INDEX = -6
E_LENGTH = -7
E_NODE_EXISTS = -8
E_NODES_FULL = -9
E_THREAD = -10
E_SOCKET = -11
E_NETS_FAILED = -12
E_NOT_RUNNING = -13
E_NOT_STARTER = -14
E_NO_QUEUES = -15
E_CHANGED = -16
E_RECORD_SIZE = -17
E_VALUE = -18
E_NOT_SENT_LINK_DOWN = -19
E_NOT_SENT_SOCKET = -20
E_CONFIG_WRITE = -21
E_AUTH_KEY = -22

# Queue names by queue id.
QUEUES = ("rtdb", "alarm", "ptp", "msg")

# The words of the net states.
NET_STATES = {
    -1: "not started",
    0: "open",
    -4: "closed",
    -8: "failed",
}
HEARD_WITHIN_MS = 3000
NEVER_HEARD = -1

# The counters record.
COUNTERS_VERSION = 7
COUNTERS_SIZE = 9808
# field -> (offset, size)
COUNTERS_FIELDS = {
    "Size": (0, 4),
    "Version": (4, 4),
    "Running": (8, 4),
    "UpSeconds": (12, 4),
    "NetState": (16, 8),
    "LocalNodes": (24, 32),
    "BasePort": (56, 2),
    "SingleComputer": (58, 2),
    "RtdbReceiveMode": (60, 2),
    "IsVmbNode": (62, 2),
    "Entries": (64, 16),
    "Nets": (80, 64),
    "Sources": (144, 2048),
    "NotSentLinkDown": (2192, 8),
    "NotSentSocket": (2200, 8),
    "ForeignUse": (2208, 64),
    "ForeignAgeMs": (2272, 64),
    "KeepAlivesSent": (2336, 8),
    "KeepAliveMs": (2344, 4),
    "NetMask": (2348, 8),
    "Broadcast": (2356, 8),
    "Ticks": (2364, 4),
    "Guards": (2368, 40),
    "TrustedSet": (2408, 2),
    "Reserved": (2410, 2),
    "TrustedSources": (2412, 16),
    "Bindings": (2428, 3072),
}
# What a counter is counted by -> (values, whether by net as well).
COUNTED_BY = {
    "station": (1, False),
    "queue": (4, False),
    "local_node": (16, False),
    "net": (1, True),
    "net_queue": (4, True),
    "source_net": (128, True),
}
# Every counter: (name, group, metric, reason, by, offset, net_stride, stride, version, help).
COUNTERS = (
    ("invalid", None, "veltram_dropped_datagrams_total", "invalid", "net", 80, 32, 0, 1,
     "Datagrams dropped, by net and reason: invalid (malformed), repeat (a copy already taken), not_for_us (addressed to no node of this computer), and before they were believed: wrong_sender (from an address not their source's), untrusted (a time or net type set from a node not trusted), unanswered (requests over the answer budget), empty, over_long."),
    ("repeats", None, "veltram_dropped_datagrams_total", "repeat", "net", 84, 32, 0, 1,
     "Packets dropped as copies already taken."),
    ("not_for_us", None, "veltram_dropped_datagrams_total", "not_for_us", "net", 88, 32, 0, 1,
     "Addressed packets that no node of this computer takes."),
    ("wrong_sender", None, "veltram_dropped_datagrams_total", "wrong_sender", "net", 2368, 20, 0, 4,
     "Datagrams from another address than the one their source is bound to on the net."),
    ("untrusted", None, "veltram_dropped_datagrams_total", "untrusted", "net", 2372, 20, 0, 4,
     "Time sets and net type sets from a node not in Node_TrustedSources."),
    ("unanswered", None, "veltram_dropped_datagrams_total", "unanswered", "net", 2376, 20, 0, 4,
     "Time requests and pings over the answer budget."),
    ("empty", None, "veltram_dropped_datagrams_total", "empty", "net", 2380, 20, 0, 4,
     "Datagrams of no bytes."),
    ("over_long", None, "veltram_dropped_datagrams_total", "over_long", "net", 2384, 20, 0, 4,
     "Datagrams longer than 512 bytes."),
    ("stale", None, "veltram_dropped_datagrams_total", "stale", "net", 5508, 32, 0, 5,
     "Datagrams numbered far behind the window of a source still heard: a recording replayed."),
    ("plain", "auth", "veltram_dropped_datagrams_total", "unauthenticated", "net", 9700, 28, 0, 6,
     "Unauthenticated datagrams, dropped by Node_Auth=require."),
    ("unknown_key", "auth", "veltram_dropped_datagrams_total", "unknown_key", "net", 9704, 28, 0, 6,
     "Datagrams sealed with a key id this station does not hold."),
    ("bad_mac", "auth", "veltram_dropped_datagrams_total", "bad_mac", "net", 9708, 28, 0, 6,
     "Datagrams whose MAC does not match: forged or damaged."),
    ("replayed", "auth", "veltram_dropped_datagrams_total", "replayed", "net", 9712, 28, 0, 6,
     "Authenticated datagrams whose counter was taken on this net already, or lies behind its window."),
    ("old_run", "auth", "veltram_dropped_datagrams_total", "old_run", "net", 9716, 28, 0, 6,
     "Authenticated datagrams of a run of their source older than the newest heard."),
    ("not_control", "auth", "veltram_dropped_datagrams_total", "not_control", "net", 9720, 28, 0, 6,
     "Time sets and net type sets not sealed with the control key."),
    ("accepted", "auth", "veltram_auth_accepted_datagrams_total", None, "net", 9696, 28, 0, 6,
     "Authenticated datagrams taken, by net."),
    ("filed", None, "veltram_filed_packets_total", None, "net_queue", 92, 32, 4, 1,
     "Packets filed, by the net their first copy came on and by queue."),
    ("unfiled", None, "veltram_unfiled_packets_total", None, "net", 108, 32, 0, 1,
     "Packets taken but filed in no queue (protocol services, types without a route here, messages too long), by net."),
    ("link_down", "not_sent", "veltram_not_sent_packets_total", "link_down", "net", 2192, 4, 0, 2,
     "Packets handed to SendDataPacket that went out on no wire of the net, by reason: link_down (the link was down and the type does not pass it), socket (no usable socket, or the send failed)."),
    ("socket", "not_sent", "veltram_not_sent_packets_total", "socket", "net", 2200, 4, 0, 2,
     "Packets that went out on no wire of the net: no usable socket, or the send failed."),
    ("keepalives_sent", None, "veltram_keepalives_sent_total", None, "net", 2336, 4, 0, 2,
     "Keep-alives sent, by net."),
    ("entries", None, "veltram_queue_entries_written_total", None, "queue", 64, 0, 4, 1,
     "Entries written into a queue."),
    ("foreign_use", None, "veltram_foreign_use_packets_total", None, "local_node", 2208, 0, 4, 2,
     "Packets from another computer carrying one of this computer's nodes as their source."),
    ("ticks", None, "veltram_service_ticks_total", None, "station", 2364, 0, 0, 3,
     "The service thread's one-second ticks since it started: while it grows, the thread runs."),
    ("restored", None, "veltram_restored_words_total", None, "station", 5500, 0, 0, 5,
     "Times the service found words of the shared block that steer it (the owner, the nets' addresses, the base port) changed by another process, and put them back."),
    ("auth_key_reloads", None, "veltram_auth_key_reloads_total", None, "station", 9792, 0, 0, 7,
     "Key files the service read again without a restart and took."),
    ("auth_key_refusals", None, "veltram_auth_key_refusals_total", None, "station", 9796, 0, 0, 7,
     "Key files the service refused, at its start or when it read them again."),
    ("unconfirmed", None, "veltram_unconfirmed_commands_total", None, "net", 5516, 32, 0, 5,
     "Time sets and net type sets not obeyed: their number jumped ahead of what the source confirmed."),
    ("own_node_notices", None, "veltram_own_node_notices_total", None, "net", 5524, 32, 0, 5,
     "\"Station is repeated\" notices that another computer sent under a node of this one."),
    ("unanswered_by_address", None, "veltram_unanswered_by_address_total", None, "net", 5532, 32, 0, 5,
     "Time requests and pings refused by the answer budget of the requesting address."),
    ("received", None, "veltram_source_received_datagrams_total", None, "source_net", 152, 4, 16, 1,
     "Valid datagrams from a source node, by net, repeats included."),
    ("refused", None, "veltram_source_refused_datagrams_total", None, "source_net", 2444, 4, 24, 4,
     "Datagrams of a source node dropped as from another address than the one it is bound to, by net."),
    ("rebound", None, "veltram_source_rebound_total", None, "source_net", 5580, 4, 32, 5,
     "Times a source node was bound to another address than the one before, by net."),
)

# What the entry decoder knows of the types.
WIDE_TYPES = frozenset({1, 17, 257, 273})
NARROW_TYPES = frozenset({2, 18, 258, 274})
ALARM_WIDE_TYPES = frozenset({4097})
ALARM_NARROW_TYPES = frozenset({4098, 4100})
HIGHER_PORT_TYPES = frozenset({1, 2, 4097, 4098, 4099, 4100, 4101, 8465})
# form -> (full size, net type 1 size) of its records or items
FORM_SIZES = {
    "rtdb_wide": (10, 8),
    "rtdb_narrow": (6, 4),
    "alarm_wide": (36, 34),
    "alarm_narrow": (28, 26),
}
TIME_ANSWER_TYPE = 162
ALARM_RECORD_SIZE = 68
