// send: calls SendDataPacket, once or as a numbered series.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "host.h"

namespace {

bool ParseHex(const char* text, uint8_t* out, size_t room, size_t* length) {
    size_t n = std::strlen(text);
    if (n % 2 != 0 || n / 2 > room) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        int v = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (v < 0) return false;
        if (i % 2 == 0)
            out[i / 2] = static_cast<uint8_t>(v << 4);
        else
            out[i / 2] = static_cast<uint8_t>(out[i / 2] | v);
    }
    *length = n / 2;
    return true;
}

// Room for any payload a caller might try; the library refuses what is
// longer than a packet can carry.
const size_t kPayloadRoom = 1024;

}  // namespace

int RunSend(const Args& args) {
    if (args.positionalCount > 0) return Usage(args, "unexpected argument");
    PacketInfo info;
    std::memset(&info, 0, sizeof info);
    info.DestNode = VELTRAM_BROADCAST;
    const char* source = Value(args, "source");
    const char* type = Value(args, "type");
    const char* dest = Value(args, "dest");
    const char* param1 = Value(args, "param1");
    const char* param2 = Value(args, "param2");
    const char* hex = Value(args, "hex");
    const char* text = Value(args, "text");
    const char* countText = Value(args, "count");
    const char* intervalText = Value(args, "interval");
    if (!source) return Usage(args, "--source is required");
    if (!type) return Usage(args, "--type is required");
    if (!ParseU16(source, &info.SourceNode)) return Usage(args, "--source is a decimal node number");
    if (!ParseU16(type, &info.PacketType))
        return Usage(args, "--type is a decimal number (0..65535)");
    if (dest && std::strcmp(dest, "all") != 0 && !ParseU16(dest, &info.DestNode))
        return Usage(args, "--dest is 'all' or a decimal node number");
    if (param1 && !ParseU16(param1, &info.Param1))
        return Usage(args, "--param1 is a decimal number (0..65535)");
    if (param2 && !ParseU16(param2, &info.Param2))
        return Usage(args, "--param2 is a decimal number (0..65535)");
    if (hex && text) return Usage(args, "give --hex or --text, not both");
    unsigned long count = 1, interval = 0;
    if (countText && (!ParseUnsigned(countText, 100000000, &count) || count == 0))
        return Usage(args, "--count is a number of calls, 1 or more");
    if (intervalText && !ParseUnsigned(intervalText, 3600000, &interval))
        return Usage(args, "--interval is in milliseconds");
    bool counter = Given(args, "counter");

    static uint8_t payload[kPayloadRoom + 16];
    size_t length = 0, textLength = 0;
    if (hex) {
        if (!ParseHex(hex, payload, kPayloadRoom, &length))
            return Usage(args, "--hex takes pairs of hex digits");
    } else if (text) {
        textLength = std::strlen(text);
        // Room for a counter of up to ten digits behind the text.
        if (textLength + 12 > kPayloadRoom) return Usage(args, "--text is too long");
        std::memcpy(payload, text, textLength + 1);
        length = textLength + 1;
    }

    VeltramApi api;
    if (!OpenLibrary(&api)) return kFailed;
    InstallStopHandler();

    unsigned long refused = 0, calls = 0;
    for (unsigned long k = 0; k < count && !StopRequested(); ++k) {
        if (counter && text) {
            int n = std::snprintf(reinterpret_cast<char*>(payload) + textLength, 13, "%s%lu",
                                  textLength ? " " : "", k);
            length = textLength + static_cast<size_t>(n) + 1;
        } else if (counter) {
            if (length < 4) {
                std::memset(payload + length, 0, 4 - length);
                length = 4;
            }
            payload[0] = static_cast<uint8_t>(k);
            payload[1] = static_cast<uint8_t>(k >> 8);
            payload[2] = static_cast<uint8_t>(k >> 16);
            payload[3] = static_cast<uint8_t>(k >> 24);
        }
        // Net type 1 writes the compacted length back: every call starts afresh.
        PacketInfo each = info;
        each.DataLength = static_cast<uint16_t>(length);
        if (api.SendDataPacket(&each, payload) != 1) ++refused;
        ++calls;
        if (interval && k + 1 < count) SleepMs(static_cast<unsigned>(interval));
    }
    if (calls < count) {
        std::fprintf(stderr, "veltram send: interrupted after %lu of %lu calls (%lu refused)\n",
                     calls, count, refused);
        return kFailed;
    }
    if (refused) {
        std::fprintf(stderr, "veltram send: SendDataPacket refused %lu of %lu packets\n", refused,
                     count);
        return kFailed;
    }
    std::printf("sent %lu packet%s of type %u, %u bytes, from %u to ", count,
                count == 1 ? "" : "s", info.PacketType, static_cast<unsigned>(length),
                info.SourceNode);
    if (info.DestNode == VELTRAM_BROADCAST)
        std::printf("all\n");
    else
        std::printf("%u\n", info.DestNode);
    return kDone;
}
