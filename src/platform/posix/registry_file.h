// The text form of the registry stand-in's file, read and written whole:
//
//   ; comment (or #)
//   [SYSTEM\CurrentControlSet\Services\NE20001\Parameters]
//   "InterruptNumber"=dword:0000000a
//   [SYSTEM\CurrentControlSet\Services\NE20001\Parameters\Tcpip]
//   "IPAddress"=multi_sz:"198.51.100.12","0.0.0.0"
//   [SYSTEM\CurrentControlSet\Control\ComputerName\ComputerName]
//   "ComputerName"="VMB12"
//
// Key paths are under HKEY_LOCAL_MACHINE (a leading "HKEY_LOCAL_MACHINE\"
// is allowed) and, like value names, compare without regard to case.
// Texts use \\ and \" for a backslash and a quote. A value that none of
// these forms can carry exactly is written as hex(TYPE):41,42,00 (TYPE in
// decimal; "hex:" alone is REG_BINARY). A key exists when it has a section
// or is the parent of one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltram {
namespace posix {

constexpr uint32_t kRegistryFileMax = 65536;
constexpr uint32_t kValueMax = 4096;
constexpr size_t kPathMax = 256;

// The registry file's text.
struct RegistryText {
    char Text[kRegistryFileMax];
    uint32_t Length;
};

// One line of the text: without its line feed; start of the next line.
struct Line {
    uint32_t Begin, End, Next;
};

// The path without a hive prefix and without backslashes at either end.
bool NormalizePath(const char* path, char (&out)[kPathMax]);
bool KeyExists(const RegistryText& r, const char* path);
// Finds value `name` of key `path`: the line that holds it, or, when the
// key has no such value, where a new line for it goes (`found` false).
// False when the key has no section.
bool FindValue(const RegistryText& r, const char* path, const char* name, Line* at, bool* found);
// The bytes and type of the value on line `at` (at most kValueMax bytes).
bool DecodeValue(const RegistryText& r, const Line& at, uint8_t* data, uint32_t* size, uint32_t* type);
// The whole text with value `name` set, at `at` as FindValue gave it, into
// `out`; false when it does not fit.
bool TextWithValue(const RegistryText& r, const Line& at, bool found, const char* name, uint32_t type,
                   const uint8_t* data, uint32_t size, char* out, uint32_t capacity, uint32_t* used);

}  // namespace posix
}  // namespace veltram
