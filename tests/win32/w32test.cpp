// The Windows build's tests on one computer (one Wine prefix): real
// processes, each an agent.exe that has loaded veltram.dll, real shared
// memory and real sockets on loopback, and registry fixtures in this
// computer's own registry.
//
//   w32test.exe AGENT DLL WORKDIR [TEST...]
//
// Prints "ok - NAME" or "FAIL - NAME: why" for every check. No check
// sends anything but to 127.0.0.1, and none sends a time-set packet.
#include <winsock.h>
#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* AgentPath;
const char* DllPath;
std::string WorkDir;
int Passed, Failed;

void Check(bool ok, const std::string& name, const std::string& why = "") {
    if (ok) {
        Passed++;
        std::printf("ok - %s\n", name.c_str());
    } else {
        Failed++;
        std::printf("FAIL - %s: %s\n", name.c_str(), why.c_str());
    }
    std::fflush(stdout);
}

void CheckEq(const std::string& got, const std::string& want, const std::string& name) {
    Check(got == want, name, "got '" + got + "', want '" + want + "'");
}

std::string Format(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string Path(const std::string& file) { return WorkDir + "\\" + file; }

bool WriteText(const std::string& path, const std::string& text) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD wrote = 0;
    BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &wrote, NULL);
    CloseHandle(f);
    return ok && wrote == text.size();
}

std::string ReadText(const std::string& path) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE) return "";
    std::string text;
    char buffer[4096];
    DWORD got;
    while (ReadFile(f, buffer, sizeof buffer, &got, NULL) && got > 0) text.append(buffer, got);
    CloseHandle(f);
    return text;
}

// ---- agents: one process each, driven over pipes ----

struct Agent {
    HANDLE Process = NULL;
    HANDLE In = NULL;    // our end of its standard input
    HANDLE Out = NULL;   // our end of its standard output
    std::string Pending;
    std::string Notices;   // file its notices go to
};

std::vector<Agent*> Running;

// Starts an agent with its own configuration file (none: the default
// place) and notice file.
Agent* Spawn(const std::string& config, const std::string& notices) {
    Agent* a = new Agent;
    a->Notices = Path(notices);
    DeleteFileA(a->Notices.c_str());
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE childIn, childOut;
    if (!CreatePipe(&childIn, &a->In, &inherit, 0) || !CreatePipe(&a->Out, &childOut, &inherit, 0)) {
        delete a;
        return nullptr;
    }
    SetHandleInformation(a->In, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(a->Out, HANDLE_FLAG_INHERIT, 0);
    SetEnvironmentVariableA("VELTRAM_CONFIG", config.empty() ? NULL : Path(config).c_str());
    SetEnvironmentVariableA("VELTRAM_NOTICES", a->Notices.c_str());
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = childIn;
    si.hStdOutput = childOut;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi = {};
    std::string command = Format("\"%s\" \"%s\"", AgentPath, DllPath);
    BOOL ok = CreateProcessA(NULL, &command[0], NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi);
    CloseHandle(childIn);
    CloseHandle(childOut);
    if (!ok) {
        CloseHandle(a->In);
        CloseHandle(a->Out);
        delete a;
        return nullptr;
    }
    CloseHandle(pi.hThread);
    a->Process = pi.hProcess;
    Running.push_back(a);
    return a;
}

// Sends one command without waiting for its answer.
bool Tell(Agent* a, const std::string& command) {
    std::string line = command + "\n";
    DWORD wrote;
    return a && WriteFile(a->In, line.data(), static_cast<DWORD>(line.size()), &wrote, NULL);
}

// Waits, bounded, for the agent's next answer line.
std::string Answer(Agent* a, DWORD timeoutMs = 20000) {
    if (!a) return "NO AGENT";
    DWORD start = GetTickCount();
    for (;;) {
        size_t end = a->Pending.find('\n');
        if (end != std::string::npos) {
            std::string answer = a->Pending.substr(0, end);
            a->Pending.erase(0, end + 1);
            if (!answer.empty() && answer.back() == '\r') answer.pop_back();
            return answer;
        }
        DWORD available = 0;
        if (!PeekNamedPipe(a->Out, NULL, 0, NULL, &available, NULL)) return "DEAD";
        if (available > 0) {
            char buffer[2048];
            DWORD got = 0;
            if (!ReadFile(a->Out, buffer, available < sizeof buffer ? available : sizeof buffer, &got, NULL))
                return "DEAD";
            a->Pending.append(buffer, got);
            continue;
        }
        if (GetTickCount() - start > timeoutMs) return "TIMEOUT";
        Sleep(5);
    }
}

// Sends one command and waits, bounded, for its answer line.
std::string Ask(Agent* a, const std::string& command, DWORD timeoutMs = 20000) {
    if (!a) return "NO AGENT";
    if (!Tell(a, command)) return "DEAD";
    return Answer(a, timeoutMs);
}

void Close(Agent* a) {
    CloseHandle(a->In);
    CloseHandle(a->Out);
    CloseHandle(a->Process);
    for (size_t i = 0; i < Running.size(); i++)
        if (Running[i] == a) Running.erase(Running.begin() + i);
    delete a;
}

// Ends an agent the ordinary way (its unload runs) and waits until it is gone.
bool Exit(Agent* a) {
    if (!a) return false;
    DWORD wrote;
    WriteFile(a->In, "exit\n", 5, &wrote, NULL);
    bool gone = WaitForSingleObject(a->Process, 10000) == WAIT_OBJECT_0;
    if (!gone) TerminateProcess(a->Process, 1);
    Close(a);
    return gone;
}

// After a failed check nothing is left running for the next test.
void EndAll() {
    while (!Running.empty()) {
        Agent* a = Running.back();
        TerminateProcess(a->Process, 1);
        WaitForSingleObject(a->Process, 5000);
        Close(a);
    }
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

std::string Field(const std::string& answer, int index) {
    size_t pos = 0;
    for (int i = 0; i < index && pos != std::string::npos; i++) {
        pos = answer.find(' ', pos);
        if (pos != std::string::npos) pos++;
    }
    if (pos == std::string::npos) return "";
    size_t end = answer.find(' ', pos);
    return answer.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

// ---- a station's datagrams, made by hand ----

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// A net type 0 broadcast: Magic 1576, node numbers + 200.
int32_t MakeDatagram(uint8_t* out, uint16_t seq, uint16_t source, uint16_t type, uint16_t param1,
                     uint16_t dataLength, uint8_t fill) {
    Put16(out + 0, seq);
    Put16(out + 2, 1576);
    Put16(out + 4, static_cast<uint16_t>(0xFFFF + 200));
    Put16(out + 6, static_cast<uint16_t>(source + 200));
    Put16(out + 8, dataLength);
    Put16(out + 10, type);
    Put16(out + 12, param1);
    Put16(out + 14, 0);
    std::memset(out + 16, fill, dataLength);
    return 16 + dataLength;
}

bool SendLoopback(uint16_t port, const uint8_t* data, int32_t length) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    int n = sendto(s, reinterpret_cast<const char*>(data), length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    closesocket(s);
    return n == length;
}

// Whether a UDP port of 127.0.0.1 is free: a socket can be bound to it.
bool PortFree(uint16_t port) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = inet_addr("127.0.0.1");
    bool free = bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    closesocket(s);
    return free;
}

// ---- registry fixtures, in this prefix only ----

bool RegSetString(const char* path, const char* name, DWORD type, const char* data, DWORD size,
                  HKEY root = HKEY_LOCAL_MACHINE) {
    HKEY key;
    if (RegCreateKeyExA(root, path, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL) != ERROR_SUCCESS)
        return false;
    LONG r = RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data), size);
    RegCloseKey(key);
    return r == ERROR_SUCCESS;
}

bool RegSetDword(const char* path, const char* name, DWORD value) {
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL) != ERROR_SUCCESS)
        return false;
    LONG r = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
    return r == ERROR_SUCCESS;
}

std::string RegGetString(const char* path, const char* name) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
    char data[128] = {};
    DWORD size = sizeof data - 1, type;
    LONG r = RegQueryValueExA(key, name, NULL, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    return r == ERROR_SUCCESS ? std::string(data) : "<no value>";
}

void RegDeleteTree(const char* path, HKEY root = HKEY_LOCAL_MACHINE) {
    // Leaves first: RegDeleteKeyA takes no key that has subkeys.
    HKEY key;
    if (RegOpenKeyExA(root, path, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        char sub[256];
        for (int guard = 0; guard < 64; guard++) {
            DWORD size = sizeof sub;
            if (RegEnumKeyExA(key, 0, sub, &size, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) break;
            RegDeleteTree((std::string(path) + "\\" + sub).c_str(), root);
        }
        RegCloseKey(key);
    }
    RegDeleteKeyA(root, path);
}

constexpr const char* kActiveName = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";
constexpr const char* kNextName = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";

// ---- the tests ----

// A computer on its own over loopback: every net's broadcast address is the
// station itself, and a link that hears no other station still sends.
std::string LoopbackConfig(int basePort, const std::string& more = "") {
    return more + Format("Node_SingleComputer=1\nIPAddress_BasePort=%d\n", basePort) +
           "IPAddress_Net1=127.0.0.1\nIPAddress_Net2=127.0.0.1\n"
           "IPAddress_Mask1=255.255.255.255\nIPAddress_Mask2=255.255.255.255\n";
}

const char kClosedNotice[] = "Network server was have Closed.  Please restart LURAQ Application.";

void TestStdcall() {
    WriteText(Path("empty.conf"), "");
    Agent* a = Spawn("empty.conf", "stdcall.notices");
    CheckEq(Ask(a, "load"), "1", "exports found by undecorated name");
    CheckEq(Ask(a, "stdcall"), "ok", "every export removes its own arguments (stdcall)");
    CheckEq(Ask(a, "users"), "1", "a lone process counts 1");
    CheckEq(Ask(a, "size 0") + " " + Ask(a, "size 1") + " " + Ask(a, "size 2") + " " + Ask(a, "size 3"),
            "1024 1 64 512", "queue sizes from an empty configuration");
    Exit(a);
}

// Why the calling thread's last call failed, kept per thread in the DLL.
void TestLastReason() {
    WriteText(Path("empty.conf"), "");
    Agent* a = Spawn("empty.conf", "reason.notices");
    Ask(a, "load");
    CheckEq(Ask(a, "reason 100"), "0 [done]", "no reason before a call has failed");
    CheckEq(Ask(a, "create 200 0"), "0", "a node beyond 128 is refused");
    CheckEq(Ask(a, "reason 100"), "-3 [node number out of range]", "GetLastReason says why");
    // One question at a time: the operands of + are asked in no set order.
    std::string cut = Ask(a, "reason 5");
    cut += " " + Ask(a, "reason 1");
    cut += " " + Ask(a, "reason 0");
    CheckEq(cut, "-3 [node] -3 [] -3 [untouched]", "the text cut to its room and terminated; no room, nothing written");
    CheckEq(Ask(a, "delete 5"), "0", "a stop in a process that did not start the service is refused");
    CheckEq(Ask(a, "reason 100"), "-14 [this process did not start the service]", "and says why");
    CheckEq(Ask(a, "size 0"), "1024", "a call that succeeds");
    CheckEq(Ask(a, "reason 100"), "0 [done]", "clears the reason");
    CheckEq(Ask(a, "threads"), "-4 -5", "each thread of the process has its own reason");
    CheckEq(Ask(a, "reason 100"), "0 [done]", "the agent's own thread kept its own");
    Exit(a);
}

void TestUserCount() {
    WriteText(Path("empty.conf"), "");
    Agent* a = Spawn("empty.conf", "users-a.notices");
    Agent* b = Spawn("empty.conf", "users-b.notices");
    Ask(a, "load");
    CheckEq(Ask(a, "users"), "1", "first process sees 1");
    Ask(b, "load");
    CheckEq(Ask(b, "users") + " " + Ask(a, "users"), "2 2", "two processes both see 2");
    Ask(b, "unload");
    CheckEq(Ask(a, "users"), "1", "after one unloads the other sees 1");
    Exit(b);
    Exit(a);
    Agent* c = Spawn("empty.conf", "users-c.notices");
    Ask(c, "load");
    CheckEq(Ask(c, "users"), "1", "after every process has gone the next one finds a fresh block");
    Exit(c);
}

void TestServerClosed() {
    WriteText(Path("empty.conf"), "");
    Agent* first = Spawn("empty.conf", "closed-first.notices");
    Agent* other = Spawn("empty.conf", "closed-other.notices");
    Ask(first, "load");
    Ask(other, "load");
    Exit(other);
    Ask(first, "tail 0");
    CheckEq(ReadText(first->Notices), "", "a process other than the first unloads: no server-closed notice");

    Agent* late = Spawn("empty.conf", "closed-late.notices");
    Ask(late, "load");
    Exit(first);
    CheckEq(Ask(late, "users"), "1", "the first process's unload is counted");
    std::string tails = Ask(late, "tail 0") + " " + Ask(late, "tail 0") + " " + Ask(late, "tail 3");
    CheckEq(tails, "0 0 0", "GetQueueTail still answers after the notice");
    std::vector<std::string> lines = Lines(ReadText(late->Notices));
    Check(lines.size() == 1 && lines[0] == kClosedNotice, "the first process's unload gives the notice once",
          Format("%u lines, first '%s'", static_cast<unsigned>(lines.size()), lines.empty() ? "" : lines[0].c_str()));
    Exit(late);
}

void TestSettingsReadOnce() {
    WriteText(Path("once.conf"), LoopbackConfig(4400, "NetType=1\n"));
    Agent* a = Spawn("once.conf", "once-a.notices");
    Ask(a, "load");
    CheckEq(Ask(a, "nettype"), "1", "first process reads NetType");
    WriteText(Path("once.conf"), LoopbackConfig(4500, "NetType=0\n"));
    Agent* b = Spawn("once.conf", "once-b.notices");
    Ask(b, "load");
    CheckEq(Ask(b, "nettype"), "1", "second process does not reread NetType");
    CheckEq(Ask(b, "create 5 0", 30000), "1", "service starts in the second process");
    // The base port is read at every start of the service, not at the first load.
    Check(!PortFree(4500) && !PortFree(4501), "sockets use the BasePort read as the service starts (4500, 4501)");
    Check(PortFree(4400) && PortFree(4401), "the first load's IPAddress_BasePort is not used");
    CheckEq(Ask(b, "delete 5"), "1", "service stops");
    Check(PortFree(4500) && PortFree(4501), "the stop closes both sockets");
    Exit(b);
    Exit(a);
    Agent* c = Spawn("once.conf", "once-c.notices");
    Ask(c, "load");
    CheckEq(Ask(c, "nettype"), "0", "after every process unloaded the changed settings take effect");
    Exit(c);
    Check(ReadText(Path("once-a.notices")) + ReadText(Path("once-b.notices")) == "", "no notices on the way",
          ReadText(Path("once-b.notices")));
}

// Files of the work folder whose names begin with `stem`.
int CountFiles(const std::string& folder, const char* stem) {
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((folder + "\\" + stem + "*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return 0;
    int n = 0;
    do n++;
    while (FindNextFileA(h, &found) && n < 1000);
    FindClose(h);
    return n;
}

// SetNetType 2 and 3 write "NetType" back: every other line stays, the file
// is replaced whole and no temporary file is left behind.
void TestConfigWrite() {
    const std::string text = "# kept as it is\nIPAddress_BasePort = 4400\nNetType=0\nNode_Type=x\n";
    WriteText(Path("write.conf"), text);
    Agent* a = Spawn("write.conf", "write.notices");
    Ask(a, "load");
    CheckEq(Ask(a, "setnettype 3 0"), "0", "SetNetType(3) here is done");
    CheckEq(Ask(a, "nettype"), "1", "and the net type is 1");
    CheckEq(ReadText(Path("write.conf")), "# kept as it is\nIPAddress_BasePort = 4400\nNetType=1\nNode_Type=x\n",
            "NetType rewritten in place, every other line kept");
    CheckEq(Format("%d", CountFiles(WorkDir, "vcf")), "0", "no temporary file left beside it");
    Exit(a);
    Agent* b = Spawn("write.conf", "write.notices");
    Ask(b, "load");
    CheckEq(Ask(b, "nettype"), "1", "the next first load reads the written NetType");
    Exit(b);

    // Without VELTRAM_CONFIG the file is veltram.conf in %ProgramData%\Veltram,
    // whose folder the first write makes.
    char base[MAX_PATH] = "";
    GetEnvironmentVariableA("ProgramData", base, sizeof base);
    std::string folder = std::string(base) + "\\Veltram";
    std::string file = folder + "\\veltram.conf";
    bool clean = base[0] && GetFileAttributesA(folder.c_str()) == INVALID_FILE_ATTRIBUTES;
    Check(clean, "no default configuration folder yet", folder);
    if (!clean) return;
    Agent* c = Spawn("", "default.notices");
    Ask(c, "load");
    CheckEq(Ask(c, "nettype"), "0", "a missing default file is an empty store");
    CheckEq(Ask(c, "setnettype 3 0"), "0", "SetNetType(3) with the default file");
    Exit(c);
    CheckEq(ReadText(file), "NetType=1\n", "the default file is made with the key");
    DeleteFileA(file.c_str());
    RemoveDirectoryA(folder.c_str());
}

void TestService() {
    WriteText(Path("net.conf"), LoopbackConfig(4600, "# one computer over loopback\n"));
    Agent* owner = Spawn("net.conf", "net-owner.notices");
    Agent* sender = Spawn("net.conf", "net-sender.notices");
    Ask(owner, "load");
    Ask(sender, "load");
    CheckEq(Ask(sender, "send 65535 5 17 0 -"), "0", "before the service starts a send is refused");
    CheckEq(Ask(owner, "create 5 0", 30000), "1", "CreateBrdThread starts the service");
    CheckEq(Ask(sender, "create 6 0"), "1", "a second process registers one more node");
    CheckEq(Ask(owner, "create 5 0"), "0", "an already registered node is refused");
    CheckEq(ReadText(owner->Notices), "Node NO. 5 already exist !\n", "with its notice");

    const char* record = "0102030405060708090a";
    CheckEq(Ask(owner, Format("send 65535 5 17 11 %s", record)), "1", "owner sends an RTDB packet");
    CheckEq(Ask(owner, "waittail 0 1 5000"), "1", "it is filed once although it came on both nets");
    CheckEq(Ask(sender, "data 0 0"), std::string("1 65535 5 10 17 11 0 ") + record,
            "another process reads the entry");

    CheckEq(Ask(sender, "send 65535 6 512 22 68656c6c6f00"), "1", "a process that is not the owner sends");
    CheckEq(Ask(owner, "waittail 3 1 5000"), "1", "its packet goes out on its own socket and is filed");
    CheckEq(Ask(owner, "data 3 0"), "1 65535 6 6 512 22 0 68656c6c6f00", "message entry as sent");
    std::string a = Ask(sender, "status 0"), b = Ask(sender, "status 1");
    CheckEq(Field(a, 5) + " " + Field(b, 5), "2 2", "both senders counted on both nets");
    CheckEq(Field(a, 6), "127.0.0.1|NE2000|", "net A reports its address");

    // A datagram longer than 512 bytes whose first 512 would pass as a
    // packet must not be filed cut short.
    uint8_t big[600], good[64];
    int32_t bigLength = MakeDatagram(big, 100, 9, 17, 777, 496, 0xAA);
    std::memset(big + bigLength, 0xBB, sizeof big - bigLength);
    int32_t goodLength = MakeDatagram(good, 101, 9, 17, 888, 10, 0xCC);
    Check(SendLoopback(4600, big, sizeof big) && SendLoopback(4600, good, goodLength),
          "datagrams from another station sent");
    CheckEq(Ask(owner, "waittail 0 2 5000"), "2", "of the long datagram and a valid one, one is filed");
    CheckEq(Field(Ask(owner, "data 0 1"), 5), "888", "the filed one is the valid one");
    CheckEq(Ask(sender, "counters 9"), "1 9808 7 1 1 0 1",
            "another process reads the counters: running, node 9 heard once on net A, the long "
            "datagram counted");
    Sleep(200);
    CheckEq(Ask(owner, "tail 0"), "2", "nothing else was filed");

    // Traffic from another station brings net A's link up at the next tick,
    // and two ticks without it take the link down again.
    std::string linkUp = "timeout";
    for (int i = 0; i < 30; i++) {
        std::string s = Ask(owner, "status 0");
        if (Field(s, 3) == "0") {
            linkUp = s;
            break;
        }
        Sleep(100);
    }
    CheckEq(Field(linkUp, 3) + " " + Field(linkUp, 4), "0 1", "the one-second tick sets net A's link up");
    std::string linkDown = "timeout";
    for (int i = 0; i < 50; i++) {
        std::string s = Ask(owner, "status 0");
        if (Field(s, 3) == "255") {
            linkDown = s;
            break;
        }
        Sleep(100);
    }
    CheckEq(Field(linkDown, 3), "255", "and takes it down when the traffic stops");
    CheckEq(Field(Ask(owner, "status 1"), 4), "0", "own packets are not counted as received");

    // A process that loads while the region exists finds the entries.
    Agent* late = Spawn("net.conf", "net-late.notices");
    Ask(late, "load");
    CheckEq(Ask(late, "users"), "3", "three processes");
    CheckEq(Ask(late, "tail 0") + " " + Ask(late, "data 0 0"), std::string("2 1 65535 5 10 17 11 0 ") + record,
            "a late process finds the region as it was, not zeroed");

    // Last, as their echoes flood the receive side: threads of the owner
    // sending at once (as its own node, so the echoes count for nothing)
    // share its sockets, and none of their datagrams is dropped because
    // another thread was sending.
    CheckEq(Ask(owner, "burst 5 4 1500", 60000), "6000 6000", "four threads' 6000 sends all go out on both nets");
    CheckEq(Ask(sender, "delete 6"), "0", "DeleteBrdThread in another process only removes its node");
    CheckEq(Ask(sender, "send 65535 6 17 0 -"), "1", "and the sockets stay open");
    CheckEq(Ask(owner, "delete 5"), "1", "DeleteBrdThread in the starting process stops the service");
    CheckEq(Ask(sender, "send 65535 6 17 0 -"), "0", "after the stop every send is refused");
    Check(PortFree(4600) && PortFree(4601), "the stop closed the sockets");
    CheckEq(Ask(owner, "users"), "3", "the owner keeps working after the stop");
    Exit(late);
    Exit(sender);
    Exit(owner);
}

// WaitQueueTail across processes of one computer: a reader asleep in it is
// woken by the entry that the owner's service files, two readers at once
// are both woken, the time runs out with the tail as it was, and a queue
// that does not exist gives 0 at once.
void TestWaitQueueTail() {
    WriteText(Path("wait.conf"), LoopbackConfig(5300));
    Agent* owner = Spawn("wait.conf", "wait-owner.notices");
    Agent* reader = Spawn("wait.conf", "wait-reader.notices");
    Agent* second = Spawn("wait.conf", "wait-second.notices");
    Ask(owner, "load");
    Ask(reader, "load");
    Ask(second, "load");
    CheckEq(Ask(owner, "create 5 0", 30000), "1", "service starts");

    Check(Tell(reader, "wait 3 0 8000") && Tell(second, "wait 3 0 8000"), "two readers wait");
    Sleep(500);
    CheckEq(Ask(owner, "send 65535 5 512 0 68690000"), "1", "the owner sends a message");
    std::string woken = Answer(reader, 15000), also = Answer(second, 15000);
    int ms = std::atoi(Field(woken, 1).c_str()), alsoMs = std::atoi(Field(also, 1).c_str());
    CheckEq(Field(woken, 0) + " " + Field(also, 0), "1 1", "both are woken with the new tail");
    Check(ms >= 400 && ms < 4000 && alsoMs >= 400 && alsoMs < 4000, "woken by the entry, not by the time",
          woken + " / " + also);

    std::string timed = Ask(reader, "wait 3 1 400");
    ms = std::atoi(Field(timed, 1).c_str());
    Check(Field(timed, 0) == "1" && ms >= 350 && ms < 3000, "the time runs out with the tail as it is", timed);
    std::string bad = Ask(reader, "wait 4 0 5000");
    Check(Field(bad, 0) == "0" && std::atoi(Field(bad, 1).c_str()) < 200, "no such queue: 0 at once", bad);

    // A waiter whose wake came before it slept still sees it.
    Check(Tell(reader, "wait 3 1 8000"), "a reader waits again");
    CheckEq(Ask(owner, "send 65535 5 512 0 68690000"), "1", "at once the owner sends again");
    CheckEq(Field(Answer(reader, 15000), 0), "2", "the reader has the new tail");

    CheckEq(Ask(owner, "delete 5"), "1", "service stops");
    Exit(second);
    Exit(reader);
    Exit(owner);
}

// The owner frees the library while its service runs: the service thread
// holds the library, so nothing is pulled from under it; the service goes
// on and the process stays counted until it ends.
void TestOwnerFreesLibrary() {
    WriteText(Path("pin.conf"), LoopbackConfig(5100));
    Agent* owner = Spawn("pin.conf", "pin-owner.notices");
    Agent* other = Spawn("pin.conf", "pin-other.notices");
    Ask(owner, "load");
    Ask(other, "load");
    CheckEq(Ask(owner, "create 5 0", 30000), "1", "service starts");
    CheckEq(Ask(owner, "unload"), "1", "the owner frees the library");
    CheckEq(Ask(other, "send 65535 6 17 1 0102030405060708090a"), "1", "another process sends");
    CheckEq(Ask(other, "waittail 0 1 5000"), "1", "the owner's service thread still files it");
    CheckEq(Ask(owner, "pid") != "DEAD" ? Ask(other, "users") : "dead", "2", "the owner lives on, still counted");
    Check(Exit(owner), "the owner ends normally");
    CheckEq(Ask(other, "users"), "1", "its end is counted");
    Exit(other);
}

// A station that comes back: a reader keeps the library loaded while the
// station stops, and again while it is ended by TerminateProcess; each new
// station's links come up under another station's traffic, it files that
// station's packet once and sends on both nets.
void TestComesBack() {
    WriteText(Path("back.conf"), LoopbackConfig(5200));
    Agent* reader = Spawn("back.conf", "back-reader.notices");
    Ask(reader, "load");
    uint16_t seq = 1;
    const char* rounds[] = {"first start", "after a stop", "after TerminateProcess"};
    Agent* station = nullptr;
    for (int round = 0; round < 3; round++) {
        std::string label = std::string(rounds[round]) + ": ";
        if (station) {
            if (round == 2) {
                TerminateProcess(station->Process, 1);
                WaitForSingleObject(station->Process, 5000);
                Close(station);
            } else {
                CheckEq(Ask(station, "delete 5"), "1", label + "the station stops");
                Exit(station);
            }
            CheckEq(Field(Ask(reader, "status 0"), 3) + " " + Field(Ask(reader, "status 1"), 3), "255 255",
                    label + "the reader sees both links down while nothing runs");
            CheckEq(Ask(reader, "send 65535 6 5 0 -"), "0", label + "and its send is refused");
        }
        station = Spawn("back.conf", Format("back-station%d.notices", round));
        Ask(station, "load");
        CheckEq(Ask(station, "create 5 0", 30000), "1", label + "the station starts");
        bool up = false;
        for (int i = 0; i < 40 && !up; i++) {
            uint8_t hello[16];
            int32_t n = MakeDatagram(hello, seq++, 9, 5, 0, 0, 0);
            SendLoopback(5200, hello, n);
            SendLoopback(5201, hello, n);
            up = Field(Ask(reader, "status 0"), 3) == "0" && Field(Ask(reader, "status 1"), 3) == "0";
            if (!up) Sleep(100);
        }
        Check(up, label + "both links come up under another station's traffic");
        Sleep(300);
        int tail = std::atoi(Ask(reader, "tail 3").c_str());
        uint8_t packet[32];
        int32_t n = MakeDatagram(packet, seq++, 9, 512, 55, 4, 0x42);
        Check(SendLoopback(5200, packet, n) && SendLoopback(5201, packet, n), label + "one packet sent on both nets");
        CheckEq(Ask(reader, Format("waittail 3 %d 5000", tail + 1)), Format("%d", tail + 1), label + "it is filed");
        Sleep(300);
        CheckEq(Ask(reader, "tail 3") + " " + Ask(reader, Format("data 3 %d", tail)),
                Format("%d 1 65535 9 4 512 55 0 42424242", tail + 1), label + "once");
        int sentA = std::atoi(Field(Ask(reader, "status 0"), 5).c_str());
        int sentB = std::atoi(Field(Ask(reader, "status 1"), 5).c_str());
        CheckEq(Ask(station, "send 65535 5 512 7 0102"), "1", label + "the station sends");
        CheckEq(Field(Ask(reader, "status 0"), 5) + " " + Field(Ask(reader, "status 1"), 5),
                Format("%d %d", sentA + 1, sentB + 1), label + "on both nets");
        // The reader, which is not the owner, sends from sockets of its own
        // that it keeps: after the station came back they are the new
        // service's, and its packets reach the new owner's nets.
        Sleep(300);
        int msgTail = std::atoi(Ask(reader, "tail 3").c_str());
        CheckEq(Ask(reader, "send 65535 6 512 8 0304"), "1", label + "the reader sends");
        CheckEq(Ask(reader, Format("waittail 3 %d 5000", msgTail + 1)), Format("%d", msgTail + 1),
                label + "and the station files its packet");
        std::string entry = Ask(reader, Format("data 3 %d", msgTail));
        CheckEq(Field(entry, 2) + " " + Field(entry, 4),
                "6 512", label + "as the reader sent it");
        CheckEq(ReadText(station->Notices), "", label + "no notice");
    }
    CheckEq(Ask(station, "delete 5"), "1", "the last station stops");
    Exit(station);
    Exit(reader);
}

// The NT family walk: the adapter whose interrupt number is the net's IRQ
// gives the net its address when the configuration names none.
void TestAdapterAddressFromRegistry() {
    const char* services = "SYSTEM\\CurrentControlSet\\Services";
    bool made = RegSetDword("SYSTEM\\CurrentControlSet\\Services\\NE20001\\Parameters", "InterruptNumber", 3) &&
                RegSetString("SYSTEM\\CurrentControlSet\\Services\\NE20001\\Parameters\\Tcpip", "IPAddress",
                             REG_MULTI_SZ, "10.9.9.9\0", 10) &&
                RegSetDword("SYSTEM\\CurrentControlSet\\Services\\NE20002\\Parameters", "InterruptNumber", 10) &&
                RegSetString("SYSTEM\\CurrentControlSet\\Services\\NE20002\\Parameters\\Tcpip", "IPAddress",
                             REG_MULTI_SZ, "127.0.0.1\0", 11);
    Check(made, "registry fixture of two adapters");
    WriteText(Path("reg.conf"),
              "Node_SingleComputer=1\nIPAddress_BasePort=4700\nNetIP1=127.0.0\nNetIP2=127.0.0\n"
              "IPAddress_Mask1=255.255.255.255\nIPAddress_Mask2=255.255.255.255\n");
    Agent* a = Spawn("reg.conf", "reg.notices");
    Ask(a, "load");
    CheckEq(Ask(a, "create 12 0", 30000), "1", "service starts on the adapter's address");
    CheckEq(Field(Ask(a, "status 0"), 6) + " " + Field(Ask(a, "status 1"), 6), "127.0.0.1|NE2000|127.0.0 127.0.0.1|NE2000|127.0.0",
            "AutoSetIP NO: each net takes the address of the adapter with its IRQ");
    CheckEq(RegGetString("SYSTEM\\CurrentControlSet\\Services\\NE20002\\Parameters\\Tcpip", "IPAddress"), "127.0.0.1",
            "and the registry is left as it was");
    Check(!PortFree(4700), "net A is bound");
    CheckEq(ReadText(a->Notices), "", "no notice");
    Ask(a, "delete 12");
    Exit(a);
    RegDeleteTree((std::string(services) + "\\NE20001").c_str());
    RegDeleteTree((std::string(services) + "\\NE20002").c_str());
}

// The Windows 95 family (Wine told to report Windows 98 to the agents):
// the first two readable network transport keys give the nets their
// addresses; the third is not read.
void TestFamily95Addresses() {
    const char* version = "Software\\Wine\\AppDefaults\\veltram_w32_agent.exe";
    const char* netTrans = "SYSTEM\\CurrentControlSet\\Services\\Class\\NetTrans";
    bool made = RegSetString(version, "Version", REG_SZ, "win98", 6, HKEY_CURRENT_USER) &&
                RegSetString("SYSTEM\\CurrentControlSet\\Services\\Class\\NetTrans\\0000", "IpAddress", REG_SZ,
                             "127.0.0.1", 10) &&
                RegSetString("SYSTEM\\CurrentControlSet\\Services\\Class\\NetTrans\\0001", "Other", REG_SZ, "x", 2) &&
                RegSetString("SYSTEM\\CurrentControlSet\\Services\\Class\\NetTrans\\0002", "IpAddress", REG_SZ,
                             "127.0.0.2", 10) &&
                RegSetString("SYSTEM\\CurrentControlSet\\Services\\Class\\NetTrans\\0005", "IpAddress", REG_SZ,
                             "127.0.0.3", 10);
    Check(made, "registry fixture of the transport keys 0000, 0002 and 0005");
    WriteText(Path("w95.conf"),
              "Node_SingleComputer=1\nIPAddress_BasePort=5000\n"
              "IPAddress_Mask1=255.255.255.255\nIPAddress_Mask2=255.255.255.255\n");
    Agent* a = Spawn("w95.conf", "w95.notices");
    CheckEq(Ask(a, "family"), "95", "Wine reports the 95 family to the agent");
    Ask(a, "load");
    CheckEq(Ask(a, "create 12 0", 30000), "1", "service starts on the 95 family");
    CheckEq(Field(Ask(a, "status 0"), 6) + " " + Field(Ask(a, "status 1"), 6), "127.0.0.1|NE2000| 127.0.0.2|NE2000|",
            "net A takes key 0000's address and net B key 0002's");
    CheckEq(Ask(a, "send 65535 12 17 5 0102030405060708090a"), "1", "and both nets carry packets");
    CheckEq(Ask(a, "waittail 0 1 5000"), "1", "filed once");
    CheckEq(ReadText(a->Notices), "", "no notice");
    Ask(a, "delete 12");
    Exit(a);
    RegDeleteTree(netTrans);
    RegDeleteTree(version, HKEY_CURRENT_USER);
}

// The computer name from the node number (12), against name fixtures in
// both keys. A case that changes a name asks for the restart: Wine's
// InitiateSystemShutdownA only reports success (the run script lets that
// case run only on a Wine known to do so), and this computer is a
// throwaway prefix in any case.
struct NameCase {
    const char* AutoSetIp;
    const char* Stored;
    const char* After;       // both keys
    bool AsksForRestart;
};

const NameCase kNameCases[] = {
    {"yes", "VMB12", "VMB12", false},      // already right: nothing written
    {"YES ", "OLDNAME", "OLDNAME", false},  // not exactly YES
    {"YES", "OLDNAME", "VMB12", true},
};

void RunNameCases(bool restarting) {
    int port = 4800;
    for (const NameCase& c : kNameCases) {
        if (c.AsksForRestart != restarting) continue;
        std::string label = Format("AutoSetIP '%s', name %s: ", c.AutoSetIp, c.Stored);
        DWORD size = static_cast<DWORD>(std::strlen(c.Stored) + 1);
        Check(RegSetString(kActiveName, "ComputerName", REG_SZ, c.Stored, size) &&
                  RegSetString(kNextName, "ComputerName", REG_SZ, c.Stored, size),
              label + "fixture");
        WriteText(Path("name.conf"), LoopbackConfig(port += 2, Format("AutoSetIP=%s\n", c.AutoSetIp)));
        Agent* a = Spawn("name.conf", "name.notices");
        Ask(a, "load");
        CheckEq(Ask(a, "create 12 0", 30000), "1", label + "service starts");
        CheckEq(RegGetString(kActiveName, "ComputerName") + " " + RegGetString(kNextName, "ComputerName"),
                std::string(c.After) + " " + c.After, label + "names afterwards");
        CheckEq(ReadText(a->Notices), "", label + "no notice");
        CheckEq(Ask(a, "users"), "1", label + "the computer goes on running");
        Ask(a, "delete 12");
        Exit(a);
    }
}

void TestComputerName() { RunNameCases(false); }
void TestComputerNameRestart() { RunNameCases(true); }

// A stop returns once the service thread has ended with its window and
// its class, so a start right after it in the same process starts afresh.
void TestStopThenStart() {
    WriteText(Path("cycle.conf"), LoopbackConfig(5600));
    Agent* a = Spawn("cycle.conf", "cycle.notices");
    Ask(a, "load");
    CheckEq(Ask(a, "cycle 3 3", 60000), "3 1 1 1",
            "three stops, each followed at once by a start in the same process, and each stop "
            "returns with the window class gone");
    CheckEq(ReadText(a->Notices), "", "no notices on the way");
    Check(PortFree(5600) && PortFree(5601), "the last stop closed the sockets");
    Check(Exit(a), "the process ends normally");
}

// A notification naming a socket the library does not watch (a late one
// of a socket since closed, whose value the application's next socket may
// have) leaves that socket alone.
void TestForeignNotices() {
    WriteText(Path("foreign.conf"), LoopbackConfig(5700));
    Agent* a = Spawn("foreign.conf", "foreign.notices");
    Ask(a, "load");
    CheckEq(Ask(a, "create 5 0", 30000), "1", "the service starts");
    CheckEq(Ask(a, "foreign", 60000), "alive",
            "the application's own socket outlives notifications that name it");
    const char* record = "0102030405060708090a";
    CheckEq(Ask(a, Format("send 65535 5 17 11 %s", record)), "1", "the station still sends");
    CheckEq(Ask(a, "waittail 0 1 5000"), "1", "and still receives its own packet");
    CheckEq(Ask(a, "delete 5"), "1", "the service stops");
    Check(Exit(a), "the process ends normally");
}

struct Test {
    const char* Name;
    void (*Run)();
};

const Test kTests[] = {
    {"stdcall", TestStdcall},
    {"reason", TestLastReason},
    {"users", TestUserCount},
    {"closed", TestServerClosed},
    {"once", TestSettingsReadOnce},
    {"config", TestConfigWrite},
    {"service", TestService},
    {"pinned", TestOwnerFreesLibrary},
    {"wait", TestWaitQueueTail},
    {"back", TestComesBack},
    {"adapter", TestAdapterAddressFromRegistry},
    {"family95", TestFamily95Addresses},
    {"name", TestComputerName},
    {"name-restart", TestComputerNameRestart},
    {"stop-start", TestStopThenStart},
    {"foreign", TestForeignNotices},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: w32test AGENT DLL WORKDIR [TEST...]\n");
        return 2;
    }
    AgentPath = argv[1];
    DllPath = argv[2];
    WorkDir = argv[3];
    WSADATA data;
    WSAStartup(MAKEWORD(1, 1), &data);
    for (const Test& t : kTests) {
        bool wanted = argc == 4;
        for (int i = 4; i < argc; i++) wanted = wanted || std::strcmp(argv[i], t.Name) == 0;
        if (!wanted) continue;
        std::printf("# %s\n", t.Name);
        std::fflush(stdout);
        t.Run();
        EndAll();
    }
    WSACleanup();
    std::printf("# driver: %d passed, %d failed\n", Passed, Failed);
    return Failed == 0 ? 0 : 1;
}
