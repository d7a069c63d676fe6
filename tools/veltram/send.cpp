// send: calls SendDataPacket, once or as a numbered series.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "deliverable.h"
#include "host.h"
#include "protocol/packet_format.h"
#include "station_info.h"

namespace {

// Builds one PacketInfo and one payload from the options and hands them to SendDataPacket as often
// as --count asks. The payload comes from ParseHex, from the text or from the counter alone, and
// Deliverable judges it at the longest size the series will reach, before the library is opened.
// In the loop the counter is written anew for each call, and a call ends as refused, as accepted
// but put on no net, or as sent. Either of the first two, or an interruption, makes the command
// fail.
enum class HexResult { Ok, Odd, NotHex, TooLong };

// "0aF3" gives the bytes 0A F3 and a length of 2; an empty text gives length 0. The length is set
// only on Ok, while out may already be partly written when NotHex is returned.
HexResult ParseHex(const char* text, uint8_t* out, size_t room, size_t* length) {
    size_t n = std::strlen(text);
    if (n % 2 != 0) return HexResult::Odd;
    if (n / 2 > room) return HexResult::TooLong;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        int v = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (v < 0) return HexResult::NotHex;
        // The first digit of a pair assigns the whole byte, which clears what was there; the
        // second only adds its low four bits.
        if (i % 2 == 0)
            out[i / 2] = static_cast<uint8_t>(v << 4);
        else
            out[i / 2] = static_cast<uint8_t>(out[i / 2] | v);
    }
    *length = n / 2;
    return HexResult::Ok;
}

// Room for any payload a caller might try: what is longer than a packet
// carries is refused below with its limit, not taken as a wrong line.
const size_t kPayloadRoom = 4096;

// Starts at 1 so that 0 has one digit: 99 gives 2 and 100 gives 3.
unsigned DecimalDigits(unsigned long v) {
    unsigned n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// What no receiver could ever file is refused before anything is sent:
// exit 1 with the option and the limit it broke. Returns false when refused.
bool Deliverable(const PacketInfo& info, size_t longest, const char* payloadOption) {
    using namespace veltram;
    bool broadcast = info.DestNode == VELTRAM_BROADCAST;
    switch (JudgeDeliverable(info, longest)) {
        case Undeliverable::kNone:
            break;
        case Undeliverable::kSource:
            std::fprintf(stderr,
                         "veltram send: --source %u: sources are 0 to %u; the library refuses a packet "
                         "from node %u and receivers drop it\n",
                         info.SourceNode, kSourceNodeLimit - 1, info.SourceNode);
            return false;
        case Undeliverable::kDest:
            std::fprintf(stderr,
                         "veltram send: --dest %u: stations host nodes 1 to %u, so no station files a "
                         "packet addressed to node %u (use 1 to %u, or all)\n",
                         info.DestNode, kSourceNodeLimit - 1, info.DestNode, kSourceNodeLimit - 1);
            return false;
        case Undeliverable::kLength:
            std::fprintf(stderr,
                         "veltram send: %s gives %zu payload bytes; a packet carries at most %u "
                         "(16 header bytes + %u = %d)\n",
                         payloadOption, longest, kDataLengthMax, kDataLengthMax, kDatagramMax);
            return false;
        case Undeliverable::kMsgLength:
            std::fprintf(stderr,
                         "veltram send: %s gives %zu payload bytes; receivers file a type %u message "
                         "only up to %u bytes (with --text: %u characters and the zero byte)\n",
                         payloadOption, longest, info.PacketType, VELTRAM_MSG_PAYLOAD_MAX,
                         VELTRAM_MSG_PAYLOAD_MAX - 1);
            return false;
    }
    const PacketTypeInfo& type = PacketTypeProps(info.PacketType);
    // Sent all the same: these do arrive somewhere, or a caller may mean it.
    if (broadcast && type.Route == BroadcastRoute::Drop)
        std::fprintf(stderr,
                     "veltram send: note: receivers file no broadcast of type %u (give --dest to "
                     "address it to one node's PTP queue)\n",
                     info.PacketType);
    else if (type.PortPlus2 && broadcast)
        std::fprintf(stderr,
                     "veltram send: note: type %u goes to the ports of nets C and D: only VMB "
                     "stations receive it%s\n",
                     info.PacketType, type.RtdbModeOnly ? ", and file it in RTDB receive mode" : "");
    else if (broadcast && type.RtdbModeOnly)
        std::fprintf(stderr,
                     "veltram send: note: receivers file type %u only in RTDB receive mode "
                     "(station --mode 1)\n",
                     info.PacketType);
    return true;
}

}  // namespace

int RunSend(const Args& args) {
    if (args.positionalCount > 0) return Usage(args, "unexpected argument");
    // The row has checked every value: only what spans options is left.
    PacketInfo info;
    // DataLength stays 0 here; the loop sets it in its own copy for each call.
    std::memset(&info, 0, sizeof info);
    info.SourceNode = static_cast<uint16_t>(Number(args, "source", 0));
    info.PacketType = static_cast<uint16_t>(Number(args, "type", 0));
    info.DestNode = static_cast<uint16_t>(Number(args, "dest", VELTRAM_BROADCAST));
    info.Param1 = static_cast<uint16_t>(Number(args, "param1", 0));
    info.Param2 = static_cast<uint16_t>(Number(args, "param2", 0));
    const char* hex = Value(args, "hex");
    const char* text = Value(args, "text");
    if (hex && text) return Usage(args, "give --hex or --text, not both");
    unsigned long count = static_cast<unsigned long>(Number(args, "count", 1));
    unsigned long interval = static_cast<unsigned long>(Number(args, "interval", 0));
    bool counter = Given(args, "counter");

    // The 16 bytes beyond the room leave space for the counter behind a text, where the loop
    // writes at most 13 bytes including the zero.
    static uint8_t payload[kPayloadRoom + 16];
    size_t length = 0, textLength = 0;
    if (hex) {
        switch (ParseHex(hex, payload, kPayloadRoom, &length)) {
            case HexResult::Ok:
                break;
            case HexResult::Odd:
                return Usage(args, "--hex takes pairs of hex digits (an even number of them)");
            case HexResult::NotHex:
                return Usage(args, "--hex takes pairs of hex digits (0-9, a-f)");
            case HexResult::TooLong:
                std::fprintf(stderr,
                             "veltram send: --hex gives %zu payload bytes; a packet carries at most "
                             "%u\n",
                             std::strlen(hex) / 2, veltram::kDataLengthMax);
                return kBadUsage;
        }
    } else if (text) {
        textLength = std::strlen(text);
        // The zero byte is part of what is sent, so it counts against the room.
        if (textLength + 1 > kPayloadRoom) {
            std::fprintf(stderr,
                         "veltram send: --text gives %zu payload bytes with its zero; a packet "
                         "carries at most %u\n",
                         textLength + 1, veltram::kDataLengthMax);
            return kBadUsage;
        }
        // Copies the zero byte along: "hi" becomes a payload of 3 bytes.
        std::memcpy(payload, text, textLength + 1);
        length = textLength + 1;
    }
    // The longest payload of the series: a counter's digits grow with it.
    size_t longest = length;
    // The last number is count - 1 and has the most digits. With the text "hi" and a count of 100
    // the longest payload is "hi 99" and its zero: 2 + 1 + 2 + 1 = 6 bytes. A binary counter needs
    // 4 bytes at least.
    if (counter && text)
        longest = textLength + (textLength ? 1 : 0) + DecimalDigits(count - 1) + 1;
    else if (counter && longest < 4)
        longest = 4;
    // A node or payload no station could take is a wrong command line.
    if (!Deliverable(info, longest, hex ? "--hex" : text ? "--text" : "the counter"))
        return kBadUsage;

    VeltramApi api;
    if (!OpenLibrary(&api)) return kFailed;
    StationInfo here;
    // A failed read of the station's state does not end the command by itself; it stops here only
    // when the state was read and no station is running.
    if (ReadStationInfo(api, &here, "send") && !RequireRunning(here, "send"))
        return kFailed;
    InstallStopHandler();

    unsigned long refused = 0, calls = 0, notSent = 0;
    char notSentWhy[200] = "";
    LastReason why{0, ""};
    for (unsigned long k = 0; k < count && !StopRequested(); ++k) {
        if (counter && text) {
            // Writes from textLength on, over the previous number, so the text stays in place. An
            // empty text gets no space before the number.
            int n = std::snprintf(reinterpret_cast<char*>(payload) + textLength, 13, "%s%lu",
                                  textLength ? " " : "", k);
            // snprintf's result leaves out the zero byte, which is added here because it is sent
            // too.
            length = textLength + static_cast<size_t>(n) + 1;
        } else if (counter) {
            // A payload from --hex that is too short is filled up with zeros. The new length
            // remains for the later calls, so this happens once.
            if (length < 4) {
                std::memset(payload + length, 0, 4 - length);
                length = 4;
            }
            // Low byte first: call 258 starts with 02 01 00 00. With --hex the counter replaces
            // the first four bytes, and the rest stays as given.
            payload[0] = static_cast<uint8_t>(k);
            payload[1] = static_cast<uint8_t>(k >> 8);
            payload[2] = static_cast<uint8_t>(k >> 16);
            payload[3] = static_cast<uint8_t>(k >> 24);
        }
        // Net type 1 writes the compacted length back: every call starts afresh.
        PacketInfo each = info;
        each.DataLength = static_cast<uint16_t>(length);
        if (api.SendDataPacket(&each, payload) != 1) {
            ++refused;
            // Read straight after the refusal, before another call to the library; the last
            // refusal's reason is the one reported.
            why = ReadLastReason(api);
        } else {
            char reason[sizeof notSentWhy];
            // Handed over, and then put on no net at all.
            if (api.GetLastReason(reason, sizeof reason) != VELTRAM_OK) {
                ++notSent;
                // Both buffers have the same size, so the whole of one fits the other. A later
                // packet's reason replaces an earlier one.
                std::memcpy(notSentWhy, reason, sizeof reason);
            }
        }
        // Refused calls are counted too, so falling short of count can only mean the loop was
        // stopped.
        ++calls;
        // No pause follows the last call, so the command ends without waiting for nothing.
        if (interval && k + 1 < count) SleepMs(static_cast<unsigned>(interval));
    }
    // An interruption is reported before the other outcomes, and its message carries the refusals
    // so far.
    if (calls < count) {
        std::fprintf(stderr, "veltram send: interrupted after %lu of %lu calls (%lu refused)\n",
                     calls, count, refused);
        return kFailed;
    }
    // Refusals come before packets that left on no net: when a series had both, only the refusals
    // are reported.
    if (refused) {
        std::fprintf(stderr, "veltram send: SendDataPacket refused %lu of %lu packets (the last: %s)\n",
                     refused, count, why.text);
        return kFailed;
    }
    if (notSent) {
        // SendDataPacket returned 1 for these: the library's reason says
        // why none of them left on either net.
        std::fprintf(stderr,
                     "veltram send: %lu of %lu packets: %s ('veltram status' shows the links; "
                     "types 5, 6 and 7 pass a down link)\n",
                     notSent, count, notSentWhy);
        return kFailed;
    }
    // Reached only when no call was refused and none was left unsent. The length is that of the
    // last packet; with --text and --counter earlier ones may have been shorter.
    std::printf("sent %lu packet%s of type %u, %u bytes, from %u to ", count,
                count == 1 ? "" : "s", info.PacketType, static_cast<unsigned>(length),
                info.SourceNode);
    if (info.DestNode == VELTRAM_BROADCAST)
        std::printf("all\n");
    else
        std::printf("%u\n", info.DestNode);
    return kDone;
}
