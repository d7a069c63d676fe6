// bridge: starts veltram-bridge, the MQTT bridge, which is a program (and
// a Debian package) of its own so that this tool needs no MQTT client. The
// line has been checked against the bridge's row already; it is handed on
// as given. veltram-bridge is looked for beside this tool, then on PATH.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"

#if defined(_WIN32)

int RunBridge(const Args& args) {
    (void)args;
    std::fprintf(stderr, "veltram bridge: the MQTT bridge runs on Linux only (there is no MQTT client for Windows)\n");
    return kFailed;
}

#else

#include <unistd.h>

namespace {

const char kProgram[] = "veltram-bridge";

// argv for veltram-bridge: "--NAME" and its value for each option given.
// Storage for the names is the caller's.
void HandOn(const Args& args, char names[][40], char** argv) {
    int n = 0;
    argv[n++] = const_cast<char*>(kProgram);
    for (int i = 0; i < args.givenCount; ++i) {
        const Option& o = args.command->options[args.given[i].option];
        std::snprintf(names[i], 40, "--%s", o.name);
        argv[n++] = names[i];
        if (o.value) argv[n++] = const_cast<char*>(args.given[i].value);
    }
    for (int i = 0; i < args.positionalCount; ++i) argv[n++] = const_cast<char*>(args.positional[i]);
    argv[n] = nullptr;
}

// The folder of this tool's own file, with a trailing '/'; "" when unknown.
void OwnFolder(char* out, size_t room) {
    out[0] = 0;
    ssize_t n = readlink("/proc/self/exe", out, room - 1);
    if (n <= 0) return;
    out[n] = 0;
    char* slash = std::strrchr(out, '/');
    if (slash) slash[1] = 0;
    else out[0] = 0;
}

}  // namespace

int RunBridge(const Args& args) {
    char names[kMaxGiven][40];
    char* argv[2 * kMaxGiven + kMaxPositional + 2];
    HandOn(args, names, argv);
    char beside[4096];
    OwnFolder(beside, sizeof beside - sizeof kProgram);
    std::fflush(stdout);
    if (beside[0]) {
        std::strcat(beside, kProgram);
        if (access(beside, X_OK) == 0) execv(beside, argv);
    }
    execvp(kProgram, argv);
    if (errno == ENOENT)
        std::fprintf(stderr,
                     "veltram bridge: the MQTT bridge is not installed: it is the program %s, in the Debian "
                     "package veltram-bridge (Linux only)\n",
                     kProgram);
    else
        std::fprintf(stderr, "veltram bridge: cannot start %s: %s\n", kProgram, std::strerror(errno));
    return kFailed;
}

#endif
