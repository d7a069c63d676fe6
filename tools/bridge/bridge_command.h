// The bridge's command row, written once for both programs that read it:
// veltram-bridge, which runs the bridge, and `veltram bridge`, which checks
// the line against the same row and starts veltram-bridge (and from which
// veltram(1), the completion and the overview are written).
#pragma once

#include "command_line.h"

// Builds the bridge command's description as plain data: usage lines, help text, option list and
// summary, with the caller's function put in as what runs it. The programs that share it differ in
// `run` alone, so what they list cannot drift apart. Nothing is parsed or checked here; that is
// left to whoever reads the Command. Each call returns a fresh value and no state is kept, and the
// function is inline so that several source files can include the header without a clash at link
// time.
inline Command BridgeCommand(int (*run)(const Args& args)) {
    // The values are positional: they must stay in the order of Command's fields, and those of
    // each option row in the order of the row's fields. An option is spelled in its row, in the
    // usage lines and often in the help text too, so a change to one has to be carried to the
    // others. Only broker ends in true: prefix belongs to json and raw, group to sparkplug, so
    // neither holds for both forms of the command. Rows that stop early, such as send, leave their
    // remaining fields at the defaults.
    return Command{
        "bridge",
        "--broker HOST[:PORT] --prefix PREFIX [--qos 0|1]\n"
        "[--format json|raw] [--send --allow TYPE[/DEST],...]\n"
        "[--config FILE]\n"
        "--broker HOST[:PORT] --format sparkplug --group GROUP\n"
        "[--edge EDGE] [--primary-host HOST_ID] [--qos 0|1]\n"
        "[--send --allow TYPE[/DEST],...] [--config FILE]",
        "Publishes every entry this computer's station files, from every queue, to an MQTT\n"
        "broker under PREFIX/STATION/QUEUE/SOURCE (STATION its first node), and link and\n"
        "peer events and the counters each second under PREFIX/STATION/state/...; the\n"
        "retained PREFIX/STATION/state/bridge is 'online', or 'offline' (the last will).\n"
        "With QoS 1 an entry leaves the bridge's buffer only once the broker has it; a\n"
        "bridge started again goes on after the last entry it published. Each JSON entry\n"
        "carries an id, \"generation\" and \"number\" with its queue, that a republished\n"
        "entry repeats. With --send, what is published to PREFIX/STATION/send/TYPE/DEST\n"
        "(decimal, no leading zero; DEST 1..127 or 'all') is sent as a packet when\n"
        "--allow lists it and 'veltram send' would send it; what the broker drops for a\n"
        "bridge away is never known (mosquitto's max_queued_messages). TLS and\n"
        "credentials come from the configuration file (mode 600): ca_file, cert_file,\n"
        "key_file, username, password, client_id, buffer, keepalive, state_file. Runs\n"
        "until Ctrl-C or a termination request. With --format sparkplug it speaks\n"
        "Sparkplug B 3.0 instead: this computer is the edge node EDGE (default: the host\n"
        "name) of GROUP, each station heard is the device node-N; births, data and\n"
        "deaths under spBv1.0/GROUP/..., a Node Control/Rebirth command, and with --send\n"
        "a DCMD metric send/TYPE (Bytes) to node-N as a packet; --primary-host publishes\n"
        "only while that host's STATE is online. Linux only: the program veltram-bridge\n"
        "(package veltram-bridge), which this command starts.\n",
        {{"broker", "HOST[:PORT]", 0, "the broker (port 1883, or 8883 with ca_file)", kText, 0, 0, nullptr,
          true},
         {"prefix", "PREFIX", 0, "the topics' first part (json and raw)", kText},
         {"qos", "0|1", 0, "QoS of what is published (default 1)", kChoice, 0, 0, "--qos is 0 or 1"},
         {"format", "json|raw|sparkplug", 0,
          "documented JSON (default), the entry's bytes as filed, or Sparkplug B", kChoice, 0, 0,
          "--format is json, raw or sparkplug"},
         {"group", "GROUP", 0, "Sparkplug: the group id", kText},
         {"edge", "EDGE", 0, "Sparkplug: the edge node id (default: the host name)", kText},
         {"primary-host", "HOST_ID", 0, "Sparkplug: publish only while this primary host is online", kText},
         {"send", nullptr, 0, "send what comes to PREFIX/STATION/send/TYPE/DEST (off by default)"},
         {"allow", "LIST", 0, "TYPE or TYPE/DEST (a node or 'all') that --send may send"},
         {"config", "FILE", 0, "the bridge's settings: TLS, credentials, buffer, state file"}},
        run,
        "publish what the station files to an MQTT broker (Linux)"};
}
