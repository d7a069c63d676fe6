// What the Linux tests share: a private computer for each test (its own
// mount namespace with a fresh /dev/shm, its own network namespace, its own
// files), helper processes driven line by line, and a peer computer joined
// to it by veth pairs for nets A and B.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace vtest {

// Milliseconds on the monotonic clock.
inline int64_t NowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

inline void SleepMs(int ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

inline bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Runs a command line through the shell; its exit status.
inline int Run(const std::string& command) {
    int status = system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// A helper process with its standard input and output on pipes.
class Process {
public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { Kill(SIGKILL); }

    // Starts `args` with the test's environment plus `env` ("NAME=value").
    bool Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        std::vector<std::string> environment;
        for (char** e = environ; *e; e++) environment.push_back(*e);
        for (const std::string& e : env) environment.push_back(e);
        std::vector<char*> argv, envp;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        return true;
    }

    // One line of output, without its line feed; "" after `timeoutMs`.
    std::string ReadLine(int timeoutMs = 10000) {
        int64_t deadline = NowMs() + timeoutMs;
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            int64_t left = deadline - NowMs();
            if (left <= 0 || from_ < 0) return "";
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) {
                close(from_);
                from_ = -1;
                return "";
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Sends one command and returns its one line of answer.
    std::string Ask(const std::string& command, int timeoutMs = 10000) {
        std::string line = command + "\n";
        if (to_ < 0 || write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return "";
        return ReadLine(timeoutMs);
    }

    int AskInt(const std::string& command, int timeoutMs = 10000) {
        std::string answer = Ask(command, timeoutMs);
        return answer.empty() ? -1 : atoi(answer.c_str());
    }

    // Waits for the process to end; its exit status, or -1 when it had to
    // be killed after `timeoutMs`.
    int Wait(int timeoutMs = 10000) {
        if (pid_ <= 0) return status_;
        int64_t deadline = NowMs() + timeoutMs;
        for (;;) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = 0;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                CloseStreams();
                return status_;
            }
            if (NowMs() >= deadline) {
                Kill(SIGKILL);
                return -1;
            }
            SleepMs(5);
        }
    }

    void Kill(int signal) {
        if (pid_ > 0) {
            kill(pid_, signal);
            int status = 0;
            waitpid(pid_, &status, 0);
            status_ = 128 + signal;
            pid_ = 0;
        }
        CloseStreams();
    }

    pid_t Pid() const { return pid_; }

private:
    void CloseStreams() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        to_ = from_ = -1;
    }

    pid_t pid_ = 0;
    int status_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_;
};

// Brings an interface of the current network namespace up.
inline bool InterfaceUp(const char* name) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq r{};
    strncpy(r.ifr_name, name, IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &r) == 0;
    r.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &r) == 0;
    close(fd);
    return ok;
}

inline int RemoveEntry(const char* path, const struct stat*, int, FTW*) { return remove(path); }

// Each test is one computer of its own: a mount namespace whose /dev/shm
// is a fresh tmpfs, a network namespace with only loopback, a host name of
// its own (UTS namespace), and a folder for its files. Everything goes when the test ends, also when it fails.
class ComputerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and mounts";
        savedNet_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        savedMount_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        savedUts_ = open("/proc/self/ns/uts", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(savedNet_, 0);
        ASSERT_GE(savedMount_, 0);
        ASSERT_GE(savedUts_, 0);
        ASSERT_EQ(unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS), 0) << strerror(errno);
        isolated_ = true;
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=1777"), 0)
            << strerror(errno);
        ASSERT_TRUE(InterfaceUp("lo"));
        char folder[] = "/tmp/veltram-posix-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir_ = folder;
    }

    void TearDown() override {
        if (!dir_.empty()) nftw(dir_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        if (isolated_) {
            umount2("/dev/shm", MNT_DETACH);
            // Back to the machine's namespaces; the test's own go with their
            // last process.
            setns(savedMount_, CLONE_NEWNS);
            setns(savedNet_, CLONE_NEWNET);
            setns(savedUts_, CLONE_NEWUTS);
        }
        if (savedNet_ >= 0) close(savedNet_);
        if (savedMount_ >= 0) close(savedMount_);
        if (savedUts_ >= 0) close(savedUts_);
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
    bool isolated_ = false;
    int savedNet_ = -1, savedMount_ = -1, savedUts_ = -1;
};

}  // namespace vtest
