#include "common/ProcessRunner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct LinuxDirent64 {
    uint64_t inode;
    int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// Runs in the child between fork and exec: raw system calls only.
void closeInheritedDescriptors()
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
        return;
#endif
    int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    // Older kernels: list the descriptors. Entries are ordered by number, so
    // closing while listing skips none.
    alignas(8) char buffer[4096];
    for (;;) {
        long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (long offset = 0; offset < n;) {
            auto* entry = reinterpret_cast<LinuxDirent64*>(buffer + offset);
            offset += entry->length;
            int fd = 0;
            const char* p = entry->name;
            if (*p < '0' || *p > '9')
                continue;
            for (; *p >= '0' && *p <= '9'; ++p)
                fd = fd * 10 + (*p - '0');
            if (fd > 2 && fd != dir)
                close(fd);
        }
    }
    close(dir);
}

// spawnProcess that may put the child into a process group of its own.
pid_t spawn(const std::string& program, const std::vector<std::string>& argv, int execFailureStatus, int stdoutFd,
            int stdinFd, bool ownGroup)
{
    // Everything the child needs is built before the fork.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& word : argv)
        args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    const char* path = program.c_str();
    const bool runsProgram = !program.empty();

    pid_t pid = fork();
    if (pid != 0) {
        // Also here: a kill of the group must not find it missing because
        // the child has not run yet.
        if (pid > 0 && ownGroup)
            setpgid(pid, pid);
        return pid;
    }
    if (ownGroup)
        setpgid(0, 0);
    if (stdoutFd >= 0 && stdoutFd != STDOUT_FILENO && dup2(stdoutFd, STDOUT_FILENO) < 0)
        _exit(execFailureStatus);
    if (stdinFd >= 0 && stdinFd != STDIN_FILENO && dup2(stdinFd, STDIN_FILENO) < 0)
        _exit(execFailureStatus);
    closeInheritedDescriptors();
    if (runsProgram)
        execv(path, args.data());
    _exit(execFailureStatus);
}

// A descriptor that becomes readable when the child ends; -1 where the
// kernel has none (the caller then looks in short steps).
int openPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Appends what the pipe holds now, up to the room left; false at its end.
bool readAvailable(int fd, std::string& output, size_t maxOutput)
{
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK; // still open, nothing more for now
        if (n == 0)
            return false;
        size_t room = output.size() < maxOutput ? maxOutput - output.size() : 0;
        output.append(buffer, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
    }
}

} // namespace

pid_t spawnProcess(const std::string& program, const std::vector<std::string>& argv, int execFailureStatus,
                   int stdoutFd, int stdinFd)
{
    return spawn(program, argv, execFailureStatus, stdoutFd, stdinFd, false);
}

bool waitProcess(pid_t pid, int& rawStatus)
{
    rawStatus = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &rawStatus, 0);
    } while (waited < 0 && errno == EINTR);
    return waited == pid;
}

int runProgram(const std::string& program, const std::vector<std::string>& argv, int& rawStatus, int execFailureStatus)
{
    rawStatus = 0;
    const pid_t pid = spawnProcess(program, argv, execFailureStatus);
    if (pid < 0)
        return kRunForkFailed;
    return waitProcess(pid, rawStatus) ? 0 : kRunWaitFailed;
}

int runProgramOutput(const std::string& program, const std::vector<std::string>& argv, std::string& output,
                     int& rawStatus, size_t maxOutput, std::chrono::milliseconds deadline)
{
    using Clock = std::chrono::steady_clock;
    rawStatus = 0;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return kRunForkFailed;
    // Only this end: the program's writes still wait for room.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    // In a group of its own the program would be stopped reading a terminal.
    const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = spawn(program, argv, 127, fds[1], nothing, true);
    const int spawnErrno = errno;
    close(fds[1]);
    if (nothing >= 0)
        close(nothing);
    if (pid < 0) {
        close(fds[0]);
        errno = spawnErrno;
        return kRunForkFailed;
    }
    const int pidFd = openPidFd(pid);
    const Clock::time_point end = Clock::now() + deadline;
    bool reading = true;
    bool exited = false;
    bool stopped = false;
    while (reading || !exited) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            stopped = true;
            break;
        }
        int wait = static_cast<int>(std::min<long long>(left, 1000));
        pollfd watched[2];
        nfds_t count = 0;
        if (reading)
            watched[count++] = {fds[0], POLLIN, 0};
        if (!exited && pidFd >= 0)
            watched[count++] = {pidFd, POLLIN, 0};
        if (!exited && pidFd < 0)
            wait = std::min(wait, 20);
        poll(watched, count, wait);
        if (reading)
            reading = readAvailable(fds[0], output, maxOutput);
        if (!exited) {
            int status = 0;
            exited = waitpid(pid, &status, WNOHANG) == pid;
            if (exited)
                rawStatus = status;
        }
        // The program has ended, and its own end of the pipe with it: what
        // the pipe still holds came before, and whoever still holds it open
        // was left behind.
        if (exited && reading && (reading = readAvailable(fds[0], output, maxOutput))) {
            stopped = true;
            break;
        }
    }
    close(fds[0]);
    if (pidFd >= 0)
        close(pidFd);
    if (stopped) {
        kill(-pid, SIGKILL);
        if (!exited && !waitProcess(pid, rawStatus))
            return kRunWaitFailed;
        return kRunStopped;
    }
    return 0;
}

int runProgramInput(const std::string& program, const std::vector<std::string>& argv, const std::string& input,
                    int& rawStatus, int execFailureStatus)
{
    rawStatus = 0;
    if (input.size() > kMaxProgramInput) {
        errno = E2BIG;
        return kRunForkFailed;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return kRunForkFailed;
    // A pipe of a user over their pipe quota holds only one page: a write
    // beyond its capacity would wait for a reader that does not exist yet.
    const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
    if (capacity < 0 || input.size() > static_cast<size_t>(capacity)) {
        close(fds[0]);
        close(fds[1]);
        errno = E2BIG;
        return kRunForkFailed;
    }
    // Written while this process still holds the reading end: a program that
    // never reads cannot turn the write into a SIGPIPE.
    size_t done = 0;
    while (done < input.size()) {
        ssize_t n = write(fds[1], input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fds[0]);
            close(fds[1]);
            return kRunForkFailed;
        }
        done += static_cast<size_t>(n);
    }
    close(fds[1]);
    const pid_t pid = spawnProcess(program, argv, execFailureStatus, -1, fds[0]);
    close(fds[0]);
    if (pid < 0)
        return kRunForkFailed;
    return waitProcess(pid, rawStatus) ? 0 : kRunWaitFailed;
}

std::string findProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::string();
}
