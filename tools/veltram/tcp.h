// The exporter's TCP sockets, the one thing of it that differs between the
// two systems: poll on Linux, select on Windows, behind the same calls.
// Every socket here is non-blocking, so no client can hold the caller in a
// receive or a send; waiting happens in TcpWait only.
#pragma once

#include <cstddef>
#include <cstdint>

typedef intptr_t TcpSocket;
const TcpSocket kNoSocket = -1;

// How many sockets one TcpWait may watch. On Windows select takes 64, and
// the exporter keeps well under it.
#if defined(_WIN32)
const int kTcpWaitMax = 64;
#else
const int kTcpWaitMax = 1024;
#endif

// Listens on address:port (0.0.0.0 for all); kNoSocket on failure, with the
// system's reason in `why`.
TcpSocket TcpListen(const uint8_t address[4], uint16_t port, char* why, size_t whySize);
// A connection waiting on the listener, non-blocking; kNoSocket when none.
TcpSocket TcpAcceptNow(TcpSocket listener);

// What a receive or a send did: bytes, or one of these.
const int kTcpClosed = 0;     // the peer closed (a receive only)
const int kTcpFailed = -1;    // an error: the connection is gone
const int kTcpNotNow = -2;    // nothing can move without waiting
int TcpReceiveNow(TcpSocket s, char* buffer, int size);
int TcpSendNow(TcpSocket s, const char* data, int size);
// No more from this side; what was sent still goes out.
void TcpShutdownSend(TcpSocket s);
void TcpClose(TcpSocket s);

// One socket to wait for: what for, and what came (an error or a hang-up
// reads as both, so the next receive or send tells it).
struct TcpWaiting {
    TcpSocket socket;
    bool forRead;
    bool forWrite;
    bool readable;
    bool writable;
};
// Waits at most `ms` until one of the `count` (at most kTcpWaitMax) can
// move; false when the wait itself failed.
bool TcpWait(TcpWaiting* set, int count, unsigned ms);
