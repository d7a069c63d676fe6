// exporter: serves the station's metrics over HTTP for Prometheus to scrape.
// One loop serves every connection at once, each answered from the exports'
// state when its request is complete. Nothing waits on a client: sockets
// are non-blocking, reading and writing each have a deadline, and the count
// of connections is bounded, the oldest idle one closed when a new one
// comes to a full table. So idle connections, clients that never read and
// bad requests cannot keep a scrape waiting.
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "host.h"
#include "metrics.h"
#include "tcp.h"

namespace {

// A request line and its headers must come within this; an answer must
// be taken within kWriteMs (Prometheus's own scrape timeout is 10 s); a
// client is then given kLingerMs to close after its answer, so that an
// unread rest of its request does not reset the answer away.
const unsigned kReadMs = 2000;
const unsigned kWriteMs = 10000;
const unsigned kLingerMs = 1000;

// Connections served at once. Windows's select takes 64 sockets; on Linux
// each costs a descriptor and its request buffer, and 256 stay far below the
// usual 1,024 descriptors of a process while outnumbering any set of real
// scrapers.
#if defined(_WIN32)
const int kConnections = 32;
#else
const int kConnections = 256;
#endif
static_assert(kConnections + 1 <= kTcpWaitMax, "the listener and every connection in one wait");

// A request's line and headers; more is a bad request.
const int kRequestRoom = 8192;
// Metrics texts being sent at once; one more scrape closes the client that
// has held one longest.
const int kBodies = 4;

enum Phase { kFree, kReading, kWriting, kLingering };

struct Connection {
    TcpSocket socket;
    Phase phase;
    uint64_t sinceMs;       // when the connection was taken
    uint64_t turn;          // the loop's turn that took it
    uint64_t deadlineMs;    // of the phase it is in
    int used;               // request bytes read
    char request[kRequestRoom + 1];
    char head[256];
    int headLength;
    const char* body;       // sent after the head; null for none
    size_t bodyLength;
    size_t sent;            // of head and body together
    int bodySlot;           // the metrics text it holds, -1 for none
};

struct Body {
    bool held;
    char text[kMetricsRoom];
};

Connection g_connections[kConnections];
Body g_bodies[kBodies];
StatusView g_view;

// "ADDR:PORT" with ADDR four decimals (0.0.0.0 for every address).
bool ParseListen(const char* text, uint8_t address[4], uint16_t* port) {
    unsigned a[4], p;
    char end;
    if (std::sscanf(text, "%3u.%3u.%3u.%3u:%5u%c", &a[0], &a[1], &a[2], &a[3], &p, &end) != 5)
        return false;
    for (int i = 0; i < 4; ++i) {
        // Three digits allow up to 999, so the range needs its own test, as does the port's below.
        if (a[i] > 255) return false;
        address[i] = static_cast<uint8_t>(a[i]);
    }
    if (p == 0 || p > 65535) return false;
    *port = static_cast<uint16_t>(p);
    return true;
}

void Close(Connection* c) {
    if (c->phase == kFree) return;
    TcpClose(c->socket);
    if (c->bodySlot >= 0) g_bodies[c->bodySlot].held = false;
    c->phase = kFree;
    c->bodySlot = -1;
}

// The answer, to be sent as the socket takes it.
void Answer(Connection* c, const char* status, const char* type, const char* body, size_t length,
            bool withBody) {
    int n = std::snprintf(c->head, sizeof c->head,
                          "HTTP/1.0 %s\r\nContent-Type: %s\r\nContent-Length: %lu\r\n"
                          "Connection: close\r\n\r\n",
                          status, type, static_cast<unsigned long>(length));
    c->headLength = n > 0 && n < static_cast<int>(sizeof c->head) ? n : 0;
    c->body = withBody ? body : nullptr;
    c->bodyLength = withBody ? length : 0;
    c->sent = 0;
    c->phase = kWriting;
    c->deadlineMs = NowMs() + kWriteMs;
}

void AnswerText(Connection* c, const char* status, const char* text, bool withBody) {
    Answer(c, status, "text/plain; charset=utf-8", text, std::strlen(text), withBody);
}

// A free metrics text; when every one is being sent, the client that has
// held one longest (the slowest reader) is closed for it.
int TakeBody(const Connection* asking) {
    for (int b = 0; b < kBodies; ++b)
        if (!g_bodies[b].held) return b;
    Connection* oldest = nullptr;
    for (Connection& c : g_connections)
        if (&c != asking && c.bodySlot >= 0 && (!oldest || c.sinceMs < oldest->sinceMs)) oldest = &c;
    if (!oldest) return -1;
    int b = oldest->bodySlot;
    Close(oldest);
    return b;
}

void AnswerMetrics(const VeltramApi& api, Connection* c, bool head) {
    if (!ReadStatusView(api, &g_view)) {
        AnswerText(c, "503 Service Unavailable", "the library refused GetNetStatus\n", !head);
        return;
    }
    int b = TakeBody(c);
    if (b < 0) {
        AnswerText(c, "503 Service Unavailable", "every metrics text is being sent\n", !head);
        return;
    }
    MetricsText m = {g_bodies[b].text, sizeof g_bodies[b].text, 0, false};
    WriteMetrics(&m, g_view);
    Answer(c, "200 OK", "text/plain; version=0.0.4; charset=utf-8", m.at, m.used, !head);
    // A HEAD is told the length only: the text is not kept for it.
    if (!head) {
        g_bodies[b].held = true;
        c->bodySlot = b;
    }
}

// A request line "METHOD /PATH HTTP/1.x": the method's and the target's
// lengths, false when it is not one (HTTP/0.9's line without a version
// included).
bool ReadRequestLine(const char* line, size_t length, size_t* method, size_t* target) {
    const char* space = static_cast<const char*>(std::memchr(line, ' ', length));
    if (!space || space == line) return false;
    *method = static_cast<size_t>(space - line);
    for (size_t i = 0; i < *method; ++i)
        if (line[i] < 'A' || line[i] > 'Z') return false;
    const char* t = space + 1;
    const char* end = line + length;
    const char* tEnd = static_cast<const char*>(std::memchr(t, ' ', static_cast<size_t>(end - t)));
    if (!tEnd || tEnd == t || *t != '/') return false;
    for (const char* k = t; k < tEnd; ++k)
        if (static_cast<unsigned char>(*k) <= 0x20 || static_cast<unsigned char>(*k) >= 0x7F) return false;
    *target = static_cast<size_t>(tEnd - t);
    const char* version = tEnd + 1;
    return end - version == 8 && std::strncmp(version, "HTTP/1.", 7) == 0 && version[7] >= '0' &&
           version[7] <= '9';
}

// Header lines "Name: value" up to the blank line; false for anything else
// (a line without a colon, a folded line, a control byte).
bool HeadersWellFormed(const char* at, const char* end) {
    while (at < end) {
        const char* eol = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
        if (!eol) return false;
        const char* lineEnd = eol > at && eol[-1] == '\r' ? eol - 1 : eol;
        if (lineEnd == at) return true;   // the blank line
        if (*at == ' ' || *at == '\t') return false;
        const char* colon = static_cast<const char*>(std::memchr(at, ':', static_cast<size_t>(lineEnd - at)));
        if (!colon || colon == at) return false;
        for (const char* k = at; k < lineEnd; ++k) {
            unsigned char u = static_cast<unsigned char>(*k);
            if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
        }
        at = eol + 1;
    }
    return false;
}

const char kBadRequest[] = "bad request: the exporter takes GET /metrics HTTP/1.0 or 1.1\n";

// What has come of the request so far: an answer once it is complete or
// is wrong, nothing while more may come.
void Judge(const VeltramApi& api, Connection* c) {
    const char* r = c->request;
    // A NUL anywhere is no HTTP request.
    if (std::memchr(r, '\0', static_cast<size_t>(c->used))) {
        AnswerText(c, "400 Bad Request", kBadRequest, true);
        return;
    }
    const char* eol = static_cast<const char*>(std::memchr(r, '\n', static_cast<size_t>(c->used)));
    if (!eol) {
        if (c->used >= kRequestRoom) AnswerText(c, "400 Bad Request", kBadRequest, true);
        return;
    }
    // The request line is judged as soon as it is whole: HTTP/0.9 sends no
    // headers to wait for.
    size_t lineLength = static_cast<size_t>(eol - r);
    if (lineLength > 0 && r[lineLength - 1] == '\r') --lineLength;
    size_t method, target;
    if (!ReadRequestLine(r, lineLength, &method, &target)) {
        AnswerText(c, "400 Bad Request", kBadRequest, true);
        return;
    }
    const char* blank = std::strstr(r, "\r\n\r\n");
    const char* bare = std::strstr(r, "\n\n");
    if (!blank && !bare) {
        if (c->used >= kRequestRoom) AnswerText(c, "400 Bad Request", kBadRequest, true);
        return;
    }
    if (!HeadersWellFormed(eol + 1, r + c->used)) {
        AnswerText(c, "400 Bad Request", kBadRequest, true);
        return;
    }
    bool head = method == 4 && std::strncmp(r, "HEAD", 4) == 0;
    if (!head && !(method == 3 && std::strncmp(r, "GET", 3) == 0)) {
        AnswerText(c, "405 Method Not Allowed", "only GET and HEAD\n", true);
        return;
    }
    const char* path = r + method + 1;
    size_t pathLength = std::strcspn(path, " ?");
    if (pathLength > target) pathLength = target;
    if (pathLength == 8 && std::strncmp(path, "/metrics", 8) == 0)
        AnswerMetrics(api, c, head);
    else if (pathLength == 1)
        AnswerText(c, "200 OK", "veltram exporter: the metrics are at /metrics\n", !head);
    else
        AnswerText(c, "404 Not Found", "not found: the metrics are at /metrics\n", !head);
}

void Read(const VeltramApi& api, Connection* c) {
    if (c->phase == kLingering) {
        // What a client sends after its answer is dropped until it closes.
        char drop[4096];
        for (int i = 0; i < 16; ++i) {
            int n = TcpReceiveNow(c->socket, drop, sizeof drop);
            if (n == kTcpNotNow) return;
            if (n <= 0) {
                Close(c);
                return;
            }
        }
        return;
    }
    int n = TcpReceiveNow(c->socket, c->request + c->used, kRequestRoom - c->used);
    if (n == kTcpNotNow) return;
    if (n <= 0) {
        Close(c);
        return;
    }
    c->used += n;
    c->request[c->used] = '\0';
    Judge(api, c);
}

// As much of the answer as the socket takes now.
void Write(Connection* c) {
    size_t total = static_cast<size_t>(c->headLength) + c->bodyLength;
    while (c->sent < total) {
        const char* from;
        size_t left;
        if (c->sent < static_cast<size_t>(c->headLength)) {
            from = c->head + c->sent;
            left = static_cast<size_t>(c->headLength) - c->sent;
        } else {
            from = c->body + (c->sent - static_cast<size_t>(c->headLength));
            left = total - c->sent;
        }
        int chunk = left > 65536 ? 65536 : static_cast<int>(left);
        int n = TcpSendNow(c->socket, from, chunk);
        if (n == kTcpNotNow || n == 0) return;
        if (n < 0) {
            Close(c);
            return;
        }
        c->sent += static_cast<size_t>(n);
    }
    if (c->bodySlot >= 0) g_bodies[c->bodySlot].held = false;
    c->bodySlot = -1;
    TcpShutdownSend(c->socket);
    c->phase = kLingering;
    c->deadlineMs = NowMs() + kLingerMs;
}

// The slot for a new connection: a free one, else the oldest one that is
// idle (still sending its request, or done), else the oldest of all; never
// one taken in this turn, which has not been read yet. Null when none.
Connection* SlotFor(uint64_t turn) {
    Connection* oldestIdle = nullptr;
    Connection* oldest = nullptr;
    for (Connection& c : g_connections) {
        if (c.phase == kFree) return &c;
        if (c.turn == turn) continue;
        bool idle = c.phase == kReading || c.phase == kLingering;
        if (idle && (!oldestIdle || c.sinceMs < oldestIdle->sinceMs)) oldestIdle = &c;
        if (!oldest || c.sinceMs < oldest->sinceMs) oldest = &c;
    }
    return oldestIdle ? oldestIdle : oldest;
}

void AcceptAll(TcpSocket listener, uint64_t turn) {
    // A bounded number per turn, so that those already taken are served too.
    for (int i = 0; i < kConnections / 4; ++i) {
        Connection* c = SlotFor(turn);
        if (!c) return;
        TcpSocket s = TcpAcceptNow(listener);
        if (s == kNoSocket) return;
        Close(c);
        uint64_t now = NowMs();
        c->socket = s;
        c->phase = kReading;
        c->sinceMs = now;
        c->turn = turn;
        c->deadlineMs = now + kReadMs;
        c->used = 0;
        c->bodySlot = -1;
    }
}

void Serve(const VeltramApi& api, TcpSocket listener) {
    static TcpWaiting waits[kConnections + 1];
    static int index[kConnections + 1];
    for (uint64_t turn = 1; !StopRequested(); ++turn) {
        uint64_t now = NowMs();
        uint64_t next = now + 200;
        int n = 0;
        waits[n++] = TcpWaiting{listener, true, false, false, false};
        for (int i = 0; i < kConnections; ++i) {
            Connection& c = g_connections[i];
            if (c.phase == kFree) continue;
            if (now >= c.deadlineMs) {
                Close(&c);
                continue;
            }
            if (c.deadlineMs < next) next = c.deadlineMs;
            index[n] = i;
            waits[n++] = TcpWaiting{c.socket, c.phase != kWriting, c.phase == kWriting, false, false};
        }
        if (!TcpWait(waits, n, static_cast<unsigned>(next - now))) {
            SleepMs(10);
            continue;
        }
        for (int w = 1; w < n; ++w) {
            Connection* c = &g_connections[index[w]];
            // Closed in this turn for another one's metrics text.
            if (c->phase == kFree) continue;
            if (waits[w].readable && c->phase != kWriting) Read(api, c);
            // An answer is sent at once, as far as the socket takes it.
            if (c->phase == kWriting && (waits[w].writable || waits[w].readable)) Write(c);
        }
        if (waits[0].readable) AcceptAll(listener, turn);
    }
    for (Connection& c : g_connections) Close(&c);
}

}  // namespace

int RunExporter(const Args& args) {
    if (args.positionalCount > 0) return Usage(args, "unexpected argument");
    const char* listen = Value(args, "listen");
    uint8_t address[4];
    uint16_t port;
    if (!ParseListen(listen, address, &port))
        return Usage(args, "--listen takes ADDR:PORT, an IPv4 address and a port of 1 to 65535");
    VeltramApi api;
    if (!OpenLibrary(&api)) return kFailed;
    char why[256];
    TcpSocket listener = TcpListen(address, port, why, sizeof why);
    if (listener == kNoSocket) {
        std::fprintf(stderr, "veltram exporter: cannot listen on %s: %s\n", listen, why);
        return kFailed;
    }
    InstallStopHandler();
    std::printf("listening on %s\n", listen);
    std::fflush(stdout);
    Serve(api, listener);
    TcpClose(listener);
    VeltramUnload(&api);
    StopHandled();
    return kDone;
}
