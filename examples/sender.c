/* sender: broadcasts one text message (type 5) on both nets, as node SOURCE.
 * A station must run on the computer; every station's message queue files
 * it, this one's too.
 *
 *   sender SOURCE TEXT
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <veltram.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: sender SOURCE TEXT\n");
        return 2;
    }
    /* A message is filed only up to 116 bytes: the text and its zero. */
    size_t length = strlen(argv[2]) + 1;
    if (length > VELTRAM_MSG_PAYLOAD_MAX) {
        fprintf(stderr, "sender: a message holds at most %d characters\n", VELTRAM_MSG_PAYLOAD_MAX - 1);
        return 2;
    }
    PacketInfo info;
    memset(&info, 0, sizeof info);
    info.DestNode = VELTRAM_BROADCAST;
    info.SourceNode = (unsigned short)strtoul(argv[1], NULL, 10);
    info.DataLength = (unsigned short)length;
    info.PacketType = 5;
    if (!SendDataPacket(&info, argv[2])) {
        char why[120];
        GetLastReason(why, sizeof why);
        fprintf(stderr, "sender: SendDataPacket: %s\n", why);
        return 1;
    }
    /* Handed over, and said why when it went out on no net (links down). */
    char why[120];
    if (GetLastReason(why, sizeof why) != VELTRAM_OK) fprintf(stderr, "sender: %s\n", why);
    return 0;
}
