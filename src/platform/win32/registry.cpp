// The registry (HKEY_LOCAL_MACHINE), the Windows family and the restart.
#include <cstdio>

#include "platform/win32/win32_platform.h"

namespace veltram {
namespace win32 {

// Reduces Win32 results to the plain codes the core expects, keeping no state between calls. A key
// from RegOpen serves RegQuery and RegSet until RegClose gives it back; 0 stands for no key. The
// family is read from the top bit of GetVersion, which the 95 family sets.
int32_t WindowsFamily(Platform*) { return (GetVersion() & 0x80000000u) ? kFamily95 : kFamilyNt; }

RegKey RegOpen(Platform*, const char* path, int32_t access) {
    HKEY key;
    // Any access value but kKeyAllAccess opens for reading only, and RegSet on such a key returns
    // -1.
    REGSAM sam = access == kKeyAllAccess ? KEY_ALL_ACCESS : KEY_READ;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, sam, &key) != ERROR_SUCCESS) return 0;
    return reinterpret_cast<RegKey>(key);
}

// On entry size holds the buffer's capacity, on success the bytes of the value. On failure, a
// short buffer included, size and type stay as they were.
int32_t RegQuery(Platform*, RegKey key, const char* name, uint8_t* buffer, uint32_t* size, uint32_t* type) {
    DWORD t = 0;
    DWORD n = *size;
    LONG r = RegQueryValueExA(reinterpret_cast<HKEY>(key), name, NULL, &t, buffer, &n);
    if (r != ERROR_SUCCESS) return -1;
    *size = n;
    if (type) *type = t;
    return 0;
}

int32_t RegSet(Platform*, RegKey key, const char* name, uint32_t type, const uint8_t* data, uint32_t size) {
    return RegSetValueExA(reinterpret_cast<HKEY>(key), name, 0, type, data, size) == ERROR_SUCCESS ? 0 : -1;
}

void RegClose(Platform*, RegKey key) {
    if (key) RegCloseKey(reinterpret_cast<HKEY>(key));
}

int32_t StartRestart(Platform*, const char* message, uint32_t seconds) {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return 0;
    TOKEN_PRIVILEGES privileges{};
    LookupPrivilegeValueA(NULL, "SeShutdownPrivilege", &privileges.Privileges[0].Luid);
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    AdjustTokenPrivileges(token, FALSE, &privileges, 0, NULL, NULL);
    // Success of the call is not enough: ERROR_NOT_ALL_ASSIGNED means the
    // privilege was not granted.
    DWORD error = GetLastError();
    // Closed only after the error is read, as this call may overwrite it.
    CloseHandle(token);
    if (error != ERROR_SUCCESS) return 0;
    char text[256];
    std::snprintf(text, sizeof text, "%s", message);
    // FALSE leaves applications with unsaved work unforced; TRUE restarts instead of only shutting
    // down.
    return InitiateSystemShutdownA(NULL, text, seconds, FALSE, TRUE) ? 1 : 0;
}

}  // namespace win32
}  // namespace veltram
