/* reader: prints each message that this computer's station files (the
 * message queue: types 5, 7, 162 and 512 to 767), sleeping in WaitQueueTail
 * between them. A station must run on the computer (veltram station --node N
 * or the systemd unit); the reader only reads, so any number may run.
 *
 *   reader [COUNT]       stop after COUNT messages (default: run until killed)
 */
#include <stdio.h>
#include <stdlib.h>

#include <veltram.h>

static int Failed(const char *call) {
    char why[120];
    GetLastReason(why, sizeof why);
    fprintf(stderr, "reader: %s: %s\n", call, why);
    return 1;
}

int main(int argc, char **argv) {
    long wanted = argc > 1 ? strtol(argv[1], NULL, 10) : -1;
    unsigned short size = GetQueueSize(VELTRAM_QUEUE_MSG);
    if (size == 0) return Failed("GetQueueSize");

    /* Start at the tail: only what is filed from now on. Our position is
     * our own; the service never waits for readers. */
    unsigned short pos = GetQueueTail(VELTRAM_QUEUE_MSG);
    unsigned short tail = pos;
    long got = 0;
    while (wanted < 0 || got < wanted) {
        /* Sleeps until the service files an entry, or a second has passed. */
        tail = WaitQueueTail(VELTRAM_QUEUE_MSG, tail, 1000);
        while (pos != tail && (wanted < 0 || got < wanted)) {
            PacketInfo info;
            unsigned char data[VELTRAM_MSG_PAYLOAD_MAX + 1];
            /* 0 when the entry was overwritten while we copied it: a reader
             * a whole ring behind has lost what the ring no longer holds. */
            if (GetQueueData(VELTRAM_QUEUE_MSG, pos, &info, data)) {
                unsigned n = info.DataLength < VELTRAM_MSG_PAYLOAD_MAX ? info.DataLength
                                                                       : VELTRAM_MSG_PAYLOAD_MAX;
                data[n] = 0;
                printf("node %u, type %u: %s\n", info.SourceNode, info.PacketType, (const char *)data);
                fflush(stdout);
                got++;
            } else {
                Failed("GetQueueData");
            }
            pos = (unsigned short)((pos + 1) % size);
        }
    }
    return 0;
}
