-- Wireshark dissector for the VELTRAM broadcast protocol.
--
--   tshark -X lua_script:veltram.lua -r capture.pcap
--   or copy this file into a Wireshark plugin folder
--   (~/.local/lib/wireshark/plugins/ on Linux, %APPDATA%\Wireshark\plugins on Windows).
--
-- One packet is one UDP datagram: a 16-byte header and DataLength bytes of
-- payload, little-endian. The station sends on its base port + net index
-- (net A base, net B base + 1); types 1, 2, 4097 to 4101 and 8465 go 2 higher,
-- to the extra receive sockets (nets C and D) of VMB stations. The dissector
-- is registered on the four ports; the base port is a preference (default 3300,
-- the configuration key IPAddress_BasePort).
--
-- The two wire encodings:
--   net type 0: Magic 1576, both node numbers + 200 (all stations, 0xFFFF, is 199);
--               records and alarm items in full form.
--   net type 1: node numbers as they are; RTDB records and alarm items compacted
--               (each loses two bytes).
-- Each datagram tells its encoding (Magic 1576 and a source that is a node once
-- 200 is taken off); the preference "Net type" forces one.
--
-- Node numbers are shown as the stations mean them (the offset removed); the
-- item text adds the number on the wire. For compacted packets the payload
-- is also shown expanded, as a receiving station files it.

local p = Proto("veltram", "VELTRAM broadcast protocol")

local HEADER = 16
local DATAGRAM_MAX = 512
local TRAILER = 30   -- key id, form, run, counter, MAC: after the payload of an authenticated datagram
local MAGIC = 1576
local OFFSET = 200
local ALL = 0xFFFF
local SOURCE_LIMIT = 128
local MESSAGE_FILED_MAX = 116

-- ---- packet types ---------------------------------------------------------

-- Payload kinds.
local RTDB_WIDE, RTDB_NARROW, ALARM_WIDE, ALARM_NARROW = "rtdb_wide", "rtdb_narrow", "alarm_wide", "alarm_narrow"
local PLAIN, MESSAGE, TIME_SET, TIME_ANSWER, NETTYPE_SET = "plain", "message", "time_set", "time_answer", "nettype_set"
local REPEATED, PING, PING_REPLY = "repeated", "ping", "ping_reply"

-- Full and net type 1 sizes of the records and items.
local SIZES = {
    [RTDB_WIDE] = { full = 10, wire = 8, what = "record" },
    [RTDB_NARROW] = { full = 6, wire = 4, what = "record" },
    [ALARM_WIDE] = { full = 36, wire = 34, what = "item" },
    [ALARM_NARROW] = { full = 28, wire = 26, what = "item" },
}

-- code -> name, payload kind, sent 2 ports higher.
local TYPES = {
    [1] = { "RTDB wide records, receive mode", RTDB_WIDE, true },
    [2] = { "RTDB narrow records, receive mode", RTDB_NARROW, true },
    [3] = { "RTDB plain", PLAIN },
    [5] = { "Message", MESSAGE },
    [6] = { "Time set", TIME_SET },
    [7] = { "Message", MESSAGE },
    [17] = { "RTDB wide records", RTDB_WIDE },
    [18] = { "RTDB narrow records", RTDB_NARROW },
    [161] = { "Time request", PLAIN },
    [162] = { "Time answer", TIME_ANSWER },
    [257] = { "RTDB wide records, receive mode", RTDB_WIDE },
    [258] = { "RTDB narrow records, receive mode", RTDB_NARROW },
    [273] = { "RTDB wide records", RTDB_WIDE },
    [274] = { "RTDB narrow records", RTDB_NARROW },
    [1576] = { "Net type set", NETTYPE_SET },
    [1577] = { "Net type (ignored)", PLAIN },
    [4097] = { "Alarm wide items", ALARM_WIDE, true },
    [4098] = { "Alarm narrow items", ALARM_NARROW, true },
    [4099] = { "Alarm (not stored)", PLAIN, true },
    [4100] = { "Alarm narrow items", ALARM_NARROW, true },
    [4101] = { "Station repeated", REPEATED, true },
    [8208] = { "Addressed alarm", PLAIN },
    [8209] = { "Addressed alarm", PLAIN },
    [8224] = { "Addressed alarm", PLAIN },
    [8225] = { "Addressed alarm", PLAIN },
    [8465] = { "Addressed alarm", PLAIN, true },
    [34952] = { "Ping request", PING },
    [34953] = { "Ping reply", PING_REPLY },
}
for code = 512, 767 do TYPES[code] = { "Message", MESSAGE } end

local type_names = {}
for code, t in pairs(TYPES) do type_names[code] = t[1] end

local function type_info(code)
    return TYPES[code] or { "Unknown", PLAIN, false }
end

local net_names = { [0] = "A", [1] = "B", [2] = "C", [3] = "D" }
local net_texts = {
    [0] = "A", [1] = "B",
    [2] = "C (net A's copy to VMB stations)", [3] = "D (net B's copy to VMB stations)",
}
local nettype_values = {
    [0] = "net type 0", [1] = "net type 1",
    [2] = "net type 0, stored in the configuration",
    [3] = "net type 1, stored in the configuration",
}

-- ---- fields ----------------------------------------------------------------

local f = {
    seq = ProtoField.uint16("veltram.seq", "Sequence", base.DEC),
    magic = ProtoField.uint16("veltram.magic", "Magic", base.DEC),
    dest = ProtoField.uint16("veltram.dest", "Destination node", base.DEC),
    source = ProtoField.uint16("veltram.source", "Source node", base.DEC),
    length = ProtoField.uint16("veltram.length", "Data length", base.DEC),
    type = ProtoField.uint16("veltram.type", "Packet type", base.DEC, type_names),
    param1 = ProtoField.uint16("veltram.param1", "Param1", base.DEC),
    param2 = ProtoField.uint16("veltram.param2", "Param2", base.DEC),

    nettype = ProtoField.uint8("veltram.nettype", "Net type", base.DEC),
    net = ProtoField.string("veltram.net", "Net"),
    payload = ProtoField.bytes("veltram.payload", "Payload"),
    full_length = ProtoField.uint16("veltram.full_length", "Data length as filed", base.DEC),
    expanded = ProtoField.bytes("veltram.expanded", "Payload as filed"),
    trailer = ProtoField.bytes("veltram.trailer", "Bytes after the payload"),
    -- The authenticated plant's trailer (Node_Auth send or require).
    auth = ProtoField.bytes("veltram.auth", "Authentication trailer"),
    auth_key = ProtoField.uint8("veltram.auth.key", "Key id", base.DEC),
    auth_form = ProtoField.uint8("veltram.auth.form", "Form", base.DEC),
    auth_run = ProtoField.uint32("veltram.auth.run", "Run", base.DEC),
    auth_counter = ProtoField.uint64("veltram.auth.counter", "Counter", base.DEC),
    auth_mac = ProtoField.bytes("veltram.auth.mac", "MAC (HMAC-SHA-256, first 16 bytes)"),

    rtdb_count = ProtoField.uint16("veltram.rtdb.count", "Records", base.DEC),
    rtdb_word1 = ProtoField.uint32("veltram.rtdb.word1", "First word", base.HEX),
    rtdb_word2 = ProtoField.uint32("veltram.rtdb.word2", "Second word", base.HEX),
    rtdb_word3 = ProtoField.uint16("veltram.rtdb.word3", "Third word", base.HEX),
    rest = ProtoField.bytes("veltram.rest", "Bytes after the last whole record"),

    alarm_count = ProtoField.uint16("veltram.alarm.count", "Items", base.DEC),
    alarm_item = ProtoField.bytes("veltram.alarm.item", "Item as filed"),
    alarm_head = ProtoField.bytes("veltram.alarm.head", "Bytes 0-15"),
    alarm_word16 = ProtoField.uint16("veltram.alarm.word16", "Word at 16", base.HEX),
    alarm_word18 = ProtoField.uint16("veltram.alarm.word18", "Word at 18", base.HEX),
    alarm_word20 = ProtoField.uint32("veltram.alarm.word20", "Double word at 20", base.HEX),
    alarm_bytes20 = ProtoField.bytes("veltram.alarm.bytes20", "Bytes 20-27"),
    alarm_bytes24 = ProtoField.bytes("veltram.alarm.bytes24", "Bytes 24-31"),
    alarm_word32 = ProtoField.uint16("veltram.alarm.word32", "Word at 32", base.HEX),
    alarm_word34 = ProtoField.uint16("veltram.alarm.word34", "Word at 34", base.HEX),

    text = ProtoField.string("veltram.text", "Text"),
    keepalive = ProtoField.bool("veltram.keepalive", "Keep-alive"),
    repeated = ProtoField.uint16("veltram.repeated", "Repeated node", base.DEC),

    time = ProtoField.string("veltram.time", "Time"),
    time_year = ProtoField.uint16("veltram.time.year", "Year", base.DEC),
    time_month = ProtoField.uint16("veltram.time.month", "Month", base.DEC),
    time_dow = ProtoField.uint16("veltram.time.dayofweek", "Day of week", base.DEC),
    time_day = ProtoField.uint16("veltram.time.day", "Day", base.DEC),
    time_hour = ProtoField.uint16("veltram.time.hour", "Hour", base.DEC),
    time_minute = ProtoField.uint16("veltram.time.minute", "Minute", base.DEC),
    time_second = ProtoField.uint16("veltram.time.second", "Second", base.DEC),
    time_ms = ProtoField.uint16("veltram.time.ms", "Milliseconds", base.DEC),

    nettype_value = ProtoField.uint16("veltram.nettype_set", "Requested net type", base.DEC, nettype_values),
    ping_group = ProtoField.uint16("veltram.ping.group", "Group", base.DEC),
    ping_address = ProtoField.ipv4("veltram.ping.address", "Address"),
}
local field_list = {}
for _, field in pairs(f) do field_list[#field_list + 1] = field end
p.fields = field_list

local e = {
    short = ProtoExpert.new("veltram.expert.short", "Shorter than the 16-byte header", expert.group.MALFORMED, expert.severity.ERROR),
    too_long = ProtoExpert.new("veltram.expert.too_long", "Longer than 512 bytes: every station drops it", expert.group.MALFORMED, expert.severity.ERROR),
    magic = ProtoExpert.new("veltram.expert.bad_magic", "Magic is not 1576: a net type 0 station drops it", expert.group.MALFORMED, expert.severity.ERROR),
    source = ProtoExpert.new("veltram.expert.bad_source", "Source node 128 or more: every station drops it", expert.group.MALFORMED, expert.severity.ERROR),
    length = ProtoExpert.new("veltram.expert.bad_length", "Datagram length is not data length + 16: every station drops it", expert.group.MALFORMED, expert.severity.ERROR),
    port = ProtoExpert.new("veltram.expert.port", "Not the port this type is sent to", expert.group.PROTOCOL, expert.severity.WARN),
    rest = ProtoExpert.new("veltram.expert.rest", "Not a whole number of records or items", expert.group.PROTOCOL, expert.severity.NOTE),
    message = ProtoExpert.new("veltram.expert.message_long", "Longer than 116 bytes: a message is not filed", expert.group.PROTOCOL, expert.severity.NOTE),
    time_short = ProtoExpert.new("veltram.expert.time_short", "Time cut short: the missing words read as 0", expert.group.PROTOCOL, expert.severity.NOTE),
}
e.sealed = ProtoExpert.new("veltram.expert.sealed", "Authenticated: a station with Node_Auth=off, like every station of the plain protocol, drops it by its length", expert.group.SECURITY, expert.severity.NOTE)
p.experts = { e.short, e.too_long, e.magic, e.source, e.length, e.port, e.rest, e.message, e.time_short, e.sealed }

-- ---- preferences ------------------------------------------------------------

local NETTYPE_AUTO = 2
p.prefs.base_port = Pref.uint("Base port", 3300,
    "Net A's port (IPAddress_BasePort); net B uses base + 1, the VMB nets C and D base + 2 and + 3")
p.prefs.nettype = Pref.enum("Net type", NETTYPE_AUTO,
    "Decode every datagram in this net type instead of telling it from each header", {
        { "auto", "Automatic (from each header)", NETTYPE_AUTO },
        { "0", "Net type 0", 0 },
        { "1", "Net type 1", 1 },
    }, false)

local udp_port = DissectorTable.get("udp.port")
local registered_base = nil

local function register_ports()
    local base = p.prefs.base_port
    if registered_base == base then return end
    if registered_base then
        for i = 0, 3 do udp_port:remove(registered_base + i, p) end
    end
    if base > 0 and base + 3 <= 65535 then
        for i = 0, 3 do udp_port:add(base + i, p) end
        registered_base = base
    else
        registered_base = nil
    end
end

p.prefs_changed = register_ports
udp_port:add_for_decode_as(p)

-- ---- payloads ----------------------------------------------------------------

local function u16(tvb, o) return tvb(o, 2):le_uint() end

-- The full form of one net type 1 record or item, from its wire bytes.
local function expand(kind, w)
    if kind == RTDB_WIDE then
        return w:sub(1, 2) .. "\0\0" .. w:sub(5, 8) .. w:sub(3, 4)
    elseif kind == RTDB_NARROW then
        return w:sub(1, 2) .. "\0\0" .. w:sub(3, 4)
    elseif kind == ALARM_WIDE then
        return w:sub(1, 18) .. "\0\0" .. w:sub(19, 22) .. w:sub(25, 32) .. w:sub(23, 24) .. w:sub(33, 34)
    else
        return w:sub(1, 18) .. "\0\0" .. w:sub(19, 26)
    end
end

-- Where the fields of a record or item sit on the wire, per net type:
-- { field, full-form offset, size, wire offset in net type 0, in net type 1 }.
local LAYOUT = {
    [RTDB_WIDE] = {
        { f.rtdb_word1, 0, 4, 0, 0, 2 },   -- net type 1 carries the low half only
        { f.rtdb_word2, 4, 4, 4, 4 },
        { f.rtdb_word3, 8, 2, 8, 2 },
    },
    [RTDB_NARROW] = {
        { f.rtdb_word1, 0, 4, 0, 0, 2 },
        { f.rtdb_word2, 4, 2, 4, 2 },
    },
    [ALARM_WIDE] = {
        { f.alarm_head, 0, 16, 0, 0 },
        { f.alarm_word16, 16, 2, 16, 16 },
        { f.alarm_word18, 18, 2, 18, nil },   -- not carried in net type 1
        { f.alarm_word20, 20, 4, 20, 18 },
        { f.alarm_bytes24, 24, 8, 24, 24 },
        { f.alarm_word32, 32, 2, 32, 22 },
        { f.alarm_word34, 34, 2, 34, 32 },
    },
    [ALARM_NARROW] = {
        { f.alarm_head, 0, 16, 0, 0 },
        { f.alarm_word16, 16, 2, 16, 16 },
        { f.alarm_word18, 18, 2, 18, nil },
        { f.alarm_bytes20, 20, 8, 20, 18 },
    },
}

local function add_le(tree, field, range, size)
    -- Byte fields keep their order; numbers are little-endian.
    if size > 4 then return tree:add(field, range) end
    return tree:add_le(field, range)
end

-- RTDB records or alarm items, counted as a receiving station counts them.
local function dissect_records(tvb, pinfo, tree, off, len, kind, nt)
    local s = SIZES[kind]
    local wire = nt == 1 and s.wire or s.full
    local n = math.floor(len / wire)
    local rest = len - n * wire
    local is_alarm = kind == ALARM_WIDE or kind == ALARM_NARROW
    tree:add(is_alarm and f.alarm_count or f.rtdb_count, n):set_generated()

    local etvb = nil
    if nt == 1 then
        local parts = {}
        for i = 0, n - 1 do parts[#parts + 1] = expand(kind, tvb(off + i * wire, wire):raw()) end
        if rest > 0 then parts[#parts + 1] = tvb(off + n * wire, rest):raw() end
        local full = table.concat(parts)
        tree:add(f.full_length, #full):set_generated()
        if #full > 0 then
            etvb = ByteArray.new(full, true):tvb("Payload as filed")
            tree:add(f.expanded, etvb()):set_generated()
        end
    end

    for i = 0, n - 1 do
        local o = off + i * wire
        local sub = tree:add(tvb(o, wire), string.format("%s %d", is_alarm and "Item" or "Record", i + 1))
        if is_alarm then
            local full = etvb and etvb(i * s.full, s.full) or tvb(o, s.full)
            local item = sub:add(f.alarm_item, full)
            if etvb then item:set_generated() end
        end
        for _, l in ipairs(LAYOUT[kind]) do
            local field, size = l[1], l[3]
            local wo = l[4]
            if nt == 1 then wo = l[5] end
            if wo then
                if nt == 1 and l[6] then
                    -- The high half is not carried: the word is its low half.
                    sub:add(field, tvb(o + wo, l[6]), tvb(o + wo, l[6]):le_uint())
                else
                    add_le(sub, field, tvb(o + wo, size), size)
                end
            end
        end
    end
    if rest > 0 then
        local item = tree:add(f.rest, tvb(off + n * wire, rest))
        item:add_proto_expert_info(e.rest)
    end
    return n, s.what
end

local function dissect_time(tvb, tree, off, len)
    local names = { f.time_year, f.time_month, f.time_dow, f.time_day, f.time_hour, f.time_minute, f.time_second, f.time_ms }
    local w = {}
    for i = 1, 8 do
        local o = off + (i - 1) * 2
        if o + 2 <= off + len then
            w[i] = u16(tvb, o)
        else
            w[i] = 0
        end
    end
    local shown = math.min(len, 16)
    local text = string.format("%04d-%02d-%02d %02d:%02d:%02d.%03d", w[1], w[2], w[4], w[5], w[6], w[7], w[8])
    local t = shown > 0 and tree:add(f.time, tvb(off, shown), text) or tree:add(f.time, text)
    for i = 1, 8 do
        local o = off + (i - 1) * 2
        if o + 2 <= off + len then t:add_le(names[i], tvb(o, 2)) end
    end
    if len < 16 then t:add_proto_expert_info(e.time_short) end
    return text
end

-- The payload up to its first zero byte.
local function text_of(tvb, off, len)
    if len <= 0 then return "", 0 end
    local raw = tvb(off, len):raw()
    local zero = raw:find("\0", 1, true)
    local n = zero and zero - 1 or len
    return raw:sub(1, n), n
end

local function add_text(tvb, tree, off, len)
    local s, n = text_of(tvb, off, len)
    if n > 0 then
        -- From the bytes, so that Wireshark shows what is not ASCII as such.
        tree:add(f.text, tvb(off, n))
    elseif len > 0 then
        tree:add(f.text, tvb(off, 1), "")
    end
    return s
end

-- Returns a short summary for the Info column.
-- A station's keep-alive: a type 5 message from its first node to that same
-- node with this payload, sent on a net that carried nothing else for a while.
local KEEPALIVE = "VTLKALV\0"

local function dissect_payload(tvb, pinfo, tree, off, len, code, nt, dest, source)
    local kind = type_info(code)[2]
    if code == 5 and dest == source and len == #KEEPALIVE and tvb(off, len):raw() == KEEPALIVE then
        tree:add(f.keepalive, true):set_generated()
        return "keep-alive"
    end
    if SIZES[kind] then
        local n, what = dissect_records(tvb, pinfo, tree, off, len, kind, nt)
        return string.format("%d %s%s", n, what, n == 1 and "" or "s")
    elseif kind == MESSAGE then
        local s = add_text(tvb, tree, off, len)
        if len > MESSAGE_FILED_MAX then tree:add_proto_expert_info(e.message) end
        return '"' .. s .. '"'
    elseif kind == REPEATED then
        local s = add_text(tvb, tree, off, len)
        local node = s:match("^(%d+)# ")
        if node and tonumber(node) <= 65535 then tree:add(f.repeated, tonumber(node)):set_generated() end
        return '"' .. s .. '"'
    elseif kind == TIME_SET then
        -- Bytes 0 and 1 are not read; the time follows.
        if len > 2 then return dissect_time(tvb, tree, off + 2, len - 2) end
        return dissect_time(tvb, tree, off, 0)
    elseif kind == TIME_ANSWER then
        return dissect_time(tvb, tree, off, len)
    elseif kind == NETTYPE_SET then
        if len >= 2 then
            tree:add_le(f.nettype_value, tvb(off, 2))
            return "value " .. u16(tvb, off)
        end
    elseif kind == PING then
        if len >= 2 then
            tree:add_le(f.ping_group, tvb(off, 2))
            return "group " .. u16(tvb, off)
        end
    elseif kind == PING_REPLY then
        -- Each net with an address adds it at 4 + 16 k, in text order.
        for k = 0, 1 do
            if 4 + 16 * k + 4 <= len then tree:add(f.ping_address, tvb(off + 4 + 16 * k, 4)) end
        end
    end
    return nil
end

-- ---- the datagram --------------------------------------------------------------

local function node_text(n)
    return n == ALL and "all" or tostring(n)
end

function p.dissector(tvb, pinfo, tree)
    local length = tvb:reported_len()
    pinfo.cols.protocol = "VELTRAM"
    local root = tree:add(p, tvb())
    if length < HEADER or tvb:len() < HEADER then
        root:add_proto_expert_info(e.short)
        pinfo.cols.info = "Short datagram"
        return tvb:len()
    end

    local magic = u16(tvb, 2)
    local dest_wire = u16(tvb, 4)
    local source_wire = u16(tvb, 6)
    local data_length = u16(tvb, 8)
    local code = u16(tvb, 10)

    local nt = p.prefs.nettype
    if nt ~= 0 and nt ~= 1 then
        nt = (magic == MAGIC and (source_wire - OFFSET) % 65536 < SOURCE_LIMIT) and 0 or 1
    end
    local dest, source = dest_wire, source_wire
    if nt == 0 then
        dest = (dest_wire - OFFSET) % 65536
        source = (source_wire - OFFSET) % 65536
    end

    root:append_text(string.format(", net type %d, %s -> %s, %s (%d)", nt, node_text(source), node_text(dest),
        type_info(code)[1], code))
    root:add(f.nettype, nt):set_generated()

    -- The net, by the port rule.
    local base = p.prefs.base_port
    local port_index = pinfo.dst_port - base
    if port_index >= 0 and port_index <= 3 then
        local ni = root:add(f.net, net_names[port_index])
        ni:set_text("Net: " .. net_texts[port_index])
        ni:set_generated()
        if (port_index >= 2) ~= (type_info(code)[3] == true) then ni:add_proto_expert_info(e.port) end
    end

    root:add_le(f.seq, tvb(0, 2))
    local mi = root:add_le(f.magic, tvb(2, 2))
    if nt == 0 and magic ~= MAGIC then mi:add_proto_expert_info(e.magic) end
    local di = root:add(f.dest, tvb(4, 2), dest)
    if dest == ALL then di:append_text(" (all stations)") end
    local si = root:add(f.source, tvb(6, 2), source)
    if nt == 0 then
        di:append_text(string.format(" (on the wire %d)", dest_wire))
        si:append_text(string.format(" (on the wire %d)", source_wire))
    end
    if source >= SOURCE_LIMIT then si:add_proto_expert_info(e.source) end
    local li = root:add_le(f.length, tvb(8, 2))
    -- A trailer of the authenticated plant: 30 bytes after the payload, form 1.
    local sealed = length == data_length + HEADER + TRAILER and tvb:len() >= length and
        tvb(HEADER + data_length + 1, 1):uint() == 1
    if length ~= data_length + HEADER and not sealed then li:add_proto_expert_info(e.length) end
    if length > DATAGRAM_MAX + (sealed and TRAILER or 0) then root:add_proto_expert_info(e.too_long) end
    root:add_le(f.type, tvb(10, 2))
    root:add_le(f.param1, tvb(12, 2))
    root:add_le(f.param2, tvb(14, 2))

    local available = tvb:len() - HEADER
    local len = math.min(data_length, available)
    local summary = nil
    if len > 0 then
        local pi = root:add(f.payload, tvb(HEADER, len))
        summary = dissect_payload(tvb, pinfo, pi, HEADER, len, code, nt, dest, source)
    end
    local auth_text = nil
    if sealed then
        local t = HEADER + data_length
        local ti = root:add(f.auth, tvb(t, TRAILER))
        ti:add_proto_expert_info(e.sealed)
        ti:add(f.auth_key, tvb(t, 1))
        ti:add(f.auth_form, tvb(t + 1, 1))
        ti:add_le(f.auth_run, tvb(t + 2, 4))
        ti:add_le(f.auth_counter, tvb(t + 6, 8))
        ti:add(f.auth_mac, tvb(t + 14, 16))
        auth_text = string.format(" [key %d run %d counter %s]", tvb(t, 1):uint(), tvb(t + 2, 4):le_uint(),
            tostring(tvb(t + 6, 8):le_uint64()))
    elseif available > data_length then
        root:add(f.trailer, tvb(HEADER + data_length))
    end

    local info = string.format("%s -> %s Seq=%d %s (%d)", node_text(source), node_text(dest), u16(tvb, 0),
        type_info(code)[1], code)
    if summary then info = info .. ", " .. summary end
    if nt == 1 then info = info .. " [net type 1]" end
    if auth_text then info = info .. auth_text end
    pinfo.cols.info = info
    return tvb:len()
end

register_ports()
