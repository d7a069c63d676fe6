// service: the station as the Windows service "veltram". `install` and
// `remove` talk to the service control manager; `run` is the command line
// the manager starts, which hands the process to it (the dispatcher) and
// runs the station as `station` does until the manager asks it to stop.
//
// A service has no console and no one to click a message box, so the
// library's notices go to a file (VELTRAM_NOTICES, unless the service's
// environment names one already) and the service relays every new line of it
// to the Application event log with its own notices, source "veltram".
#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "service_events.h"  // VELTRAM_EVENT_TEXT, from service_events.mc

namespace {

const char kServiceName[] = "veltram";
const char kDisplayName[] = "VELTRAM station";

// ---- The service process ----

uint16_t g_node;
uint16_t g_mode;
SERVICE_STATUS_HANDLE g_statusHandle;
HANDLE g_stop;
char g_noticePath[MAX_PATH];
unsigned long long g_noticeOffset;

// One entry of the Application log; notices are short, so a longer text is cut.
void Report(WORD type, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    HANDLE log = RegisterEventSourceA(nullptr, kServiceName);
    if (!log) return;
    const char* strings[] = {text};
    ReportEventA(log, type, 0, VELTRAM_EVENT_TEXT, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(log);
}

// Every whole line the library appended to its notice file since the last call.
void RelayNotices() {
    HANDLE file = CreateFileA(g_noticePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    char buffer[2048];
    for (int chunk = 0; chunk < 64; ++chunk) {  // bounded: at most 128 KB a call
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(g_noticeOffset);
        DWORD got = 0;
        if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN) ||
            !ReadFile(file, buffer, sizeof buffer - 1, &got, nullptr) || got == 0)
            break;
        DWORD used = 0;
        for (DWORD i = 0; i < got; ++i) {
            if (buffer[i] != '\n') continue;
            buffer[i] = '\0';
            if (i > used && buffer[i - 1] == '\r') buffer[i - 1] = '\0';
            Report(EVENTLOG_WARNING_TYPE, "%s", buffer + used);
            used = i + 1;
        }
        if (used == 0) {
            if (got < sizeof buffer - 1) break;  // a line still being written
            used = got;                          // a line longer than the buffer: pass it over
        }
        g_noticeOffset += used;
    }
    CloseHandle(file);
}

// Where the library's notices go: the service's VELTRAM_NOTICES, else
// notices.log beside the default configuration file. Only what is
// appended from now on is relayed.
void ChooseNoticeFile() {
    DWORD n = GetEnvironmentVariableA("VELTRAM_NOTICES", g_noticePath, sizeof g_noticePath);
    if (n == 0 || n >= sizeof g_noticePath) {
        char data[MAX_PATH];
        DWORD d = GetEnvironmentVariableA("ProgramData", data, sizeof data);
        if (d == 0 || d >= sizeof data) std::snprintf(data, sizeof data, "C:\\ProgramData");
        char folder[MAX_PATH];
        std::snprintf(folder, sizeof folder, "%s\\Veltram", data);
        CreateDirectoryA(folder, nullptr);
        std::snprintf(g_noticePath, sizeof g_noticePath, "%s\\notices.log", folder);
        SetEnvironmentVariableA("VELTRAM_NOTICES", g_noticePath);
    }
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    g_noticeOffset = 0;
    if (GetFileAttributesExA(g_noticePath, GetFileExInfoStandard, &attributes))
        g_noticeOffset = (static_cast<unsigned long long>(attributes.nFileSizeHigh) << 32) |
                         attributes.nFileSizeLow;
}

void SetState(DWORD state, DWORD exitCode = NO_ERROR, DWORD waitHintMs = 0) {
    static DWORD checkPoint = 0;
    SERVICE_STATUS s;
    std::memset(&s, 0, sizeof s);
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    s.dwWin32ExitCode = exitCode;
    if (exitCode == ERROR_SERVICE_SPECIFIC_ERROR) s.dwServiceSpecificExitCode = 1;
    s.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : ++checkPoint;
    s.dwWaitHint = waitHintMs;
    SetServiceStatus(g_statusHandle, &s);
}

// Stop and shutdown end the station the same way: the service thread sees
// the event and deletes the node before it reports itself stopped.
DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        SetState(SERVICE_STOP_PENDING, NO_ERROR, 5000);
        SetEvent(g_stop);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI ServiceMain(DWORD, char**) {
    g_statusHandle = RegisterServiceCtrlHandlerExA(kServiceName, Control, nullptr);
    if (!g_statusHandle) return;
    // The first CreateBrdThread of a computer takes about two seconds.
    SetState(SERVICE_START_PENDING, NO_ERROR, 10000);
    g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ChooseNoticeFile();

    VeltramApi api;
    char why[1200];
    if (!g_stop || !VeltramLoadInstalled(&api, why, sizeof why)) {
        Report(EVENTLOG_ERROR_TYPE, "veltram service: not started: %s", g_stop ? why : "no event");
        SetState(SERVICE_STOPPED, ERROR_MOD_NOT_FOUND);
        return;
    }
    uint16_t result = api.CreateBrdThread(g_node, g_mode);
    LastReason refusal = ReadLastReason(api);
    RelayNotices();
    if (result == 0) {
        Report(EVENTLOG_ERROR_TYPE, "veltram service: CreateBrdThread(%u, %u) returned 0: not started (%s)",
               g_node, g_mode, refusal.text);
        VeltramUnload(&api);
        SetState(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
        return;
    }
    SetState(SERVICE_RUNNING);
    Report(EVENTLOG_INFORMATION_TYPE, "veltram service: station for node %u started (mode %u)", g_node,
           g_mode);
    while (WaitForSingleObject(g_stop, 1000) == WAIT_TIMEOUT) RelayNotices();
    uint16_t stopped = api.DeleteBrdThread(g_node);
    RelayNotices();
    Report(EVENTLOG_INFORMATION_TYPE, "veltram service: station for node %u stopped (DeleteBrdThread %u)",
           g_node, stopped);
    VeltramUnload(&api);
    SetState(SERVICE_STOPPED);
}

int Run() {
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(kServiceName), ServiceMain}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherA(table)) return kDone;
    if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
        std::fprintf(stderr, "veltram service run: only the service control manager starts this; "
                             "'veltram station' runs a station in a console\n");
    else
        std::fprintf(stderr, "veltram service run: no dispatcher (error %lu)\n", GetLastError());
    return kFailed;
}

// ---- install and remove ----

const char kEventSourceKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\veltram";

// The event source "veltram", whose message file is the tool: the event
// viewer shows each entry's text from the tool's message table.
bool RegisterEventSourceKey(const char* toolPath) {
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    bool ok = RegSetValueExA(key, "EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(toolPath),
                             static_cast<DWORD>(std::strlen(toolPath) + 1)) == ERROR_SUCCESS &&
              RegSetValueExA(key, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                             sizeof types) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

int Refused(const char* what) {
    DWORD error = GetLastError();
    std::fprintf(stderr, "veltram service: %s (error %lu%s)\n", what, error,
                 error == ERROR_ACCESS_DENIED ? ": run it as an administrator" : "");
    return kFailed;
}

int Install(uint16_t node, uint16_t mode) {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path) return Refused("cannot find the tool's own path");
    char command[MAX_PATH + 64];
    std::snprintf(command, sizeof command, "\"%s\" service run --node %u --mode %u", path, node, mode);

    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (!manager) return Refused("cannot open the service control manager");
    SC_HANDLE service = CreateServiceA(manager, kServiceName, kDisplayName,
                                       SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                       SERVICE_ERROR_NORMAL, command, nullptr, nullptr, nullptr,
                                       nullptr, nullptr);
    if (!service) {
        bool exists = GetLastError() == ERROR_SERVICE_EXISTS;
        int status = Refused(exists ? "the service is installed already; 'veltram service remove' first"
                                    : "cannot create the service");
        CloseServiceHandle(manager);
        return status;
    }
    char about[128];
    std::snprintf(about, sizeof about, "Runs the VELTRAM station for node %u (mode %u).", node, mode);
    SERVICE_DESCRIPTIONA description = {about};
    if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description))
        std::fprintf(stderr, "veltram service: the description was not set (error %lu)\n",
                     GetLastError());
    if (!RegisterEventSourceKey(path))
        std::fprintf(stderr, "veltram service: the event source was not registered; events show "
                             "without their message file\n");
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    std::printf("service '%s' installed: node %u, mode %u; start it with 'net start %s'\n", kServiceName,
                node, mode, kServiceName);
    return kDone;
}

int Remove() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return Refused("cannot open the service control manager");
    SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
    if (!service) {
        int status = Refused("the service is not installed");
        CloseServiceHandle(manager);
        return status;
    }
    SERVICE_STATUS s;
    if (ControlService(service, SERVICE_CONTROL_STOP, &s)) {
        // Bounded: the station stops within a few seconds.
        for (int i = 0; i < 100 && QueryServiceStatus(service, &s) && s.dwCurrentState != SERVICE_STOPPED;
             ++i)
            Sleep(100);
        if (s.dwCurrentState != SERVICE_STOPPED)
            std::fprintf(stderr, "veltram service: the service did not stop within 10 s\n");
    }
    bool removed = DeleteService(service) != 0;
    if (removed) RegDeleteKeyA(HKEY_LOCAL_MACHINE, kEventSourceKey);
    int status = removed ? kDone : Refused("cannot remove the service");
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    if (removed) std::printf("service '%s' removed\n", kServiceName);
    return status;
}

}  // namespace

int RunService(const Args& args) {
    if (args.positionalCount != 1) return Usage(args, "name one of install, remove or run");
    const char* what = args.positional[0];
    bool install = std::strcmp(what, "install") == 0;
    bool run = std::strcmp(what, "run") == 0;
    if (std::strcmp(what, "remove") == 0) {
        if (Given(args, "node") || Given(args, "mode")) return Usage(args, "remove takes no options");
        return Remove();
    }
    if (!install && !run) return Usage(args, "the command is install, remove or run");
    if (!Given(args, "node")) return Usage(args, "--node is required");
    uint16_t node = static_cast<uint16_t>(Number(args, "node", 0));
    uint16_t mode = static_cast<uint16_t>(Number(args, "mode", 0));
    if (install) return Install(node, mode);
    g_node = node;
    g_mode = mode;
    return Run();
}
