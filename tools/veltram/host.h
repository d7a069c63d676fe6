// What the tool needs from the operating system besides loading the library
// (veltram_loader.h): stop requests, clocks, the configuration file and the
// host's addresses, interfaces, a small TCP server, the service manager's
// notify socket. host_posix.cpp and host_win32.cpp answer it, one per
// target, as the platform layers are split; host.cpp holds what the C++
// library makes portable. Everything else in the tool is the same on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// Ctrl-C and termination requests set a flag instead of ending the process,
// so that a station stops its service and a watcher flushes what it printed.
void InstallStopHandler();
bool StopRequested();
// A bus error from shared memory that another process cut short ends the
// tool with exit status 1 and a line (and a notice) that say why, instead
// of killing it unsaid. The tool's own: the library installs no handler.
void InstallRegionFaultHandler(const char* command);
// Tells a console-close handler waiting on Windows that cleanup is over.
void StopHandled();

// Standard output as plain bytes, so both targets print the same lines.
void UseBinaryStdout();

// True once standard output is a pipe or socket whose reader has gone, so
// a watcher ends at once instead of at its next line or its timeout.
bool OutputClosed();

uint64_t NowMs();
uint64_t NowUs();
void SleepMs(unsigned ms);
void SleepUs(unsigned us);

// What `check` needs to judge the settings as the library would on this
// computer: the configuration file (as the library finds it) and this
// host's addresses.

// The file's place and reading and the lookup of the host's name are the
// platform layer's own (its lookups, src/platform/*/lookups.h), linked into
// the tool, so the tool judges the file the library reads and the addresses
// it resolves.

// How the file was found.
const int kConfigNamed = 0;       // by VELTRAM_CONFIG (or --config)
const int kConfigAtDefault = 1;   // at the default place
const int kConfigAtOldPlace = 2;  // at the old place, the default one being empty
const int kConfigPathTooLong = -1;
// The path of the configuration file (empty when too long) and how it was
// found.
int ConfigFilePath(char* path, size_t size);
// The default place on this system.
const char* DefaultConfigPath();
// Reads the configuration file whole: the byte count, -1 when there is no
// file, -2 when it cannot be used (unreadable, or longer than `capacity`).
int32_t ReadConfigFile(const char* path, char* buffer, uint32_t capacity);
// This host's addresses by its name (gethostname, then gethostbyname), in
// the lookup's order, as the library resolves neta and netb; -1 on failure.
int32_t LookupHostAddresses(uint8_t (*addresses)[4], int32_t capacity);
// The interface that holds an address: its name, the prefix length of that
// address, whether it is up and whether its link has a carrier (-1 where
// the system does not tell).
struct InterfaceInfo {
    char name[64];
    int prefix;
    int up;
    int carrier;
};
// False when no interface of this host has the address.
bool FindInterface(const uint8_t address[4], InterfaceInfo* out);

// The local wall-clock time as "2026-12-25 02:05:01.123".
void WallClockText(char* out, size_t size);
// The local time of `seconds` (localtime_r or localtime_s).
void LocalTimeOf(std::time_t seconds, std::tm* out);
// A new empty file only this user can read, in the temporary folder, its
// name starting with `stem`; false when none can be made.
bool MakePrivateFile(const char* stem, char* path, size_t size);
// Sets a variable of this process's environment (read by the library).
bool SetEnvironment(const char* name, const char* value);

// Whether this computer's shared objects exist (a library has been loaded
// here since they were last removed); loading the library makes them.
bool StationObjectsExist();
// For a user other than root: the first shared object this user cannot
// open for reading and writing, with its owner, group and mode, as text;
// false when every one that exists can be opened (always on Windows).
bool StationObjectRefused(char* text, size_t size);

// The notices file VELTRAM_NOTICES names, opened for reading as the
// library opens it to append (the layer's own function): without waiting,
// made when missing, and only when it is a regular file. Null otherwise,
// with the line for standard error that says why in `why`.
FILE* OpenNoticesForReading(const char* path, char* why, size_t whySize);

// Makes `path` the file this process's library reads (--config).
bool UseConfigFile(const char* path);
// The IPv4 addresses of this host's interfaces (what a socket can bind to),
// loopback included; -1 on failure.
int32_t InterfaceAddresses(uint8_t (*addresses)[4], int32_t capacity);

// The service manager's notify protocol (systemd's sd_notify, written out):
// `text` ("READY=1\nSTATUS=...") as one datagram to $NOTIFY_SOCKET. False
// when there is no such socket (not started by a service manager, and
// always on Windows, whose service control manager is service_win32's).
bool NotifyServiceManager(const char* text);
// Whether a service manager gave this process a notify socket.
bool ServiceManagerListens();
// How often the manager wants WATCHDOG=1, in microseconds; 0 when it does
// not watch this process ($WATCHDOG_USEC, for this $WATCHDOG_PID).
uint64_t ServiceWatchdogUs();
