// exporter: serves the station's metrics over HTTP for Prometheus to scrape.
// One connection at a time, each answered from the exports' state at that
// moment; a slow or silent client is given up after two seconds, so a
// scrape never waits behind it for long.
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "host.h"
#include "metrics.h"

namespace {

const unsigned kClientMs = 2000;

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

void Answer(TcpSocket c, const char* status, const char* type, const char* body, size_t length,
            bool withBody) {
    // n is the length sent, so status and type must be short enough for the whole head to fit.
    char head[256];
    int n = std::snprintf(head, sizeof head,
                          "HTTP/1.0 %s\r\nContent-Type: %s\r\nContent-Length: %lu\r\n"
                          "Connection: close\r\n\r\n",
                          status, type, static_cast<unsigned long>(length));
    // A HEAD request gets the same Content-Length as a GET but no body.
    if (TcpSendAll(c, head, static_cast<size_t>(n)) && withBody) TcpSendAll(c, body, length);
}

void Serve(const VeltramApi& api, TcpSocket c) {
    // Static to keep the large buffers off the stack, which is why Serve must not run for two
    // connections at once.
    static char request[8192];
    int used = 0;
    // One deadline for the whole request: each receive gets only the time left, so a client
    // sending single bytes cannot stretch it.
    uint64_t until = NowMs() + kClientMs;
    // The request line and headers; the body of a GET is never read.
    while (used < static_cast<int>(sizeof request) - 1) {
        uint64_t now = NowMs();
        if (now >= until) return;
        int n = TcpReceive(c, request + used, static_cast<int>(sizeof request) - 1 - used,
                           static_cast<unsigned>(until - now));
        if (n <= 0) return;
        used += n;
        request[used] = '\0';
        // Bare newlines are accepted as well. If the buffer fills before the headers end, the loop
        // stops and the request line is answered all the same.
        if (std::strstr(request, "\r\n\r\n") || std::strstr(request, "\n\n")) break;
    }
    bool head = std::strncmp(request, "HEAD ", 5) == 0;
    if (!head && std::strncmp(request, "GET ", 4) != 0) {
        static const char kNo[] = "only GET and HEAD\n";
        Answer(c, "405 Method Not Allowed", "text/plain; charset=utf-8", kNo, sizeof kNo - 1, true);
        return;
    }
    const char* path = request + (head ? 5 : 4);
    // The path ends before a query, so "/metrics?x=1" still has length 8, while "/metricsx" has 9
    // and is not found.
    size_t pathLength = std::strcspn(path, " ?\r\n");
    if (pathLength == 8 && std::strncmp(path, "/metrics", 8) == 0) {
        static char text[kMetricsRoom];
        static StatusView v;
        MetricsText m = {text, sizeof text, 0, false};
        // Read before anything is sent, so a refusal can still become a 503.
        if (!ReadStatusView(api, &v)) {
            static const char kNo[] = "the library refused GetNetStatus\n";
            Answer(c, "503 Service Unavailable", "text/plain; charset=utf-8", kNo, sizeof kNo - 1, !head);
            return;
        }
        // The text is written in full first because its length goes into the head.
        WriteMetrics(&m, v);
        Answer(c, "200 OK", "text/plain; version=0.0.4; charset=utf-8", text, m.used, !head);
    } else if (pathLength == 1 && path[0] == '/') {
        static const char kIndex[] = "veltram exporter: the metrics are at /metrics\n";
        Answer(c, "200 OK", "text/plain; charset=utf-8", kIndex, sizeof kIndex - 1, !head);
    } else {
        static const char kNo[] = "not found: the metrics are at /metrics\n";
        Answer(c, "404 Not Found", "text/plain; charset=utf-8", kNo, sizeof kNo - 1, !head);
    }
}

}  // namespace

int RunExporter(const Args& args) {
    if (args.positionalCount > 0) return Usage(args, "unexpected argument");
    // Null when the option is missing, which ParseListen cannot take, so the command's row has to
    // mark it required.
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
    // Output to a pipe or file is buffered, so without the flush a program waiting for this line
    // would not see it while the loop runs.
    std::fflush(stdout);
    while (!StopRequested()) {
        TcpSocket c = TcpAccept(listener, 200);
        // No connection is not an error here; the loop goes round and looks at the stop request
        // again.
        if (c == kNoSocket) continue;
        Serve(api, c);
        TcpClose(c);
    }
    TcpClose(listener);
    VeltramUnload(&api);
    // Comes last, once the listener is closed and the library unloaded.
    StopHandled();
    return kDone;
}
