// What a client of the library reads as the library does (lookups.cpp):
// the configuration file's place and text, and this host's addresses by
// name. No system header, so the tool (which takes Winsock 2's) includes it
// as it is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"

namespace veltram {
namespace win32 {

// Bytes of a path (MAX_PATH).
constexpr uint32_t kConfigPathMax = 260;
// The default file, under %ProgramData%.
constexpr const char* kConfigInProgramData = "Veltram\\veltram.conf";
// The configuration file: the one VELTRAM_CONFIG names, or veltram.conf in
// %ProgramData%\Veltram; false when no path can be made (a name of
// MAX_PATH or more, no ProgramData). `folder` gets the directory that holds
// it (both kConfigPathMax bytes).
bool ConfigPath(char* path, char* folder, bool* isDefault);
// The byte count, kConfigMissing or kConfigUnusable.
int32_t ReadConfigFile(const char* path, char* buffer, uint32_t capacity);
// The notices file VELTRAM_NOTICES names, opened (made when missing) for
// `access` (a DWORD: FILE_APPEND_DATA or GENERIC_READ) and kept only when it
// is a file on disk, so a pipe never holds the caller: the HANDLE, or
// INVALID_HANDLE_VALUE with why in `why`. The library appends with it, the
// tool reads.
void* OpenNoticesFile(const char* path, unsigned long access, char* why, size_t whySize);
// The seam's HostAddresses (gethostname, then gethostbyname; Winsock must
// have started).
seam::HostAddresses HostAddresses;

}  // namespace win32
}  // namespace veltram
