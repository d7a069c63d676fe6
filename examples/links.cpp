// links: the C++ side of the same header. Prints, once a second, each
// net's link and counts and the stations heard on it, until COUNT lines
// (default 1) have been printed.
//
//   links [COUNT]
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <veltram.h>

namespace {

std::string Heard(const VeltramCounters& c, int net) {
    std::string nodes;
    for (int node = 1; node < 128; ++node) {
        int age = c.Sources[node].HeardAgeMs[net];
        if (age != VELTRAM_NEVER_HEARD && age < 3000) nodes += " " + std::to_string(node);
    }
    return nodes.empty() ? " none" : nodes;
}

}  // namespace

int main(int argc, char** argv) {
    int lines = argc > 1 ? std::atoi(argv[1]) : 1;
    for (int i = 0; i < lines; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::seconds(1));
        VeltramCounters c{};
        c.Size = sizeof c;
        if (!GetNetCounters(&c)) {
            char why[120];
            GetLastReason(why, sizeof why);
            std::cerr << "links: GetNetCounters: " << why << "\n";
            return 1;
        }
        if (!c.Running) {
            std::cout << "no station runs on this computer\n";
            continue;
        }
        for (uint16_t net = 0; net < 2; ++net) {
            NetStatus s{};
            if (!GetNetStatus(net, &s)) continue;
            std::cout << "net " << char('A' + net) << ' '
                      << (s.LinkState == VELTRAM_LINK_UP ? "up  " : "down") << " received "
                      << s.RecvCount << " sent " << s.SendCount << " heard:" << Heard(c, net)
                      << (net ? "\n" : "; ");
        }
    }
    return 0;
}
