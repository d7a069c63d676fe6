// What a client of the library reads as the library does (lookups.cpp):
// the configuration file's place and text, and this host's addresses by
// name. No system header, so the tool includes it as it is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"

namespace veltram {
namespace posix {

// The notices file VELTRAM_NOTICES names, opened (made when missing) for
// `access` (O_WRONLY | O_APPEND, or O_RDONLY) without waiting and kept only
// when it is a regular file: the descriptor, or -1 with why in `why` ("which
// is not a regular file"). The library appends with it, the tool reads.
int OpenNoticesFile(const char* path, int access, char* why, size_t whySize);
// The line on standard error that says a notices file is not used, and why.
void NoticesFileLine(const char* path, const char* why, char* line, size_t size);

// The configuration file: VELTRAM_CONFIG when set, else the default place,
// else (while nothing is there) the old one.
constexpr const char* kConfigDefaultPath = "/etc/veltram/veltram.conf";
constexpr const char* kConfigOldPath = "/etc/veltram.conf";
constexpr int32_t kConfigNamed = 0;         // by VELTRAM_CONFIG
constexpr int32_t kConfigAtDefault = 1;
constexpr int32_t kConfigAtOldPlace = 2;
constexpr int32_t kConfigPathTooLong = -1;  // VELTRAM_CONFIG longer than `size`
int32_t LocateConfigFile(char* path, size_t size);
// The byte count, kConfigMissing, or kConfigUnusable (also for an empty path).
// kConfigUnusable also for what is not a regular file (*notRegular set).
int32_t ReadConfigFile(const char* path, char* buffer, uint32_t capacity,
                       bool* notRegular = nullptr);
// The seam's HostAddresses (gethostname, then gethostbyname).
seam::HostAddresses HostAddresses;

}  // namespace posix
}  // namespace veltram
