#include "common/ProcessRunner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <thread>

extern char** environ;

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

// This process's environment with the "NAME=value" entries in place of
// those of the same names.
std::vector<std::string> environmentWith(const std::vector<std::string>& added)
{
    std::vector<std::string> merged;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string& own : added)
            replaced = replaced ||
                       (own.size() > name.size() && own.compare(0, name.size(), name) == 0 && own[name.size()] == '=');
        if (!replaced)
            merged.emplace_back(text);
    }
    merged.insert(merged.end(), added.begin(), added.end());
    return merged;
}

std::vector<char*> pointersTo(const std::vector<std::string>& words)
{
    std::vector<char*> pointers;
    pointers.reserve(words.size() + 1);
    for (const std::string& word : words)
        pointers.push_back(const_cast<char*>(word.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// spawnProcess that may put the child into a process group of its own and
// add to its environment.
pid_t spawn(const std::string& program, const std::vector<std::string>& argv, int execFailureStatus, int stdoutFd,
            int stdinFd, bool ownGroup, const std::vector<std::string>& addedEnvironment = {}, int stderrFd = -1)
{
    // Everything the child needs is built before the fork.
    std::vector<char*> args = pointersTo(argv);
    const std::vector<std::string> environment =
        addedEnvironment.empty() ? std::vector<std::string>() : environmentWith(addedEnvironment);
    std::vector<char*> environmentPointers = pointersTo(environment);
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
    if (stderrFd >= 0 && stderrFd != STDERR_FILENO && dup2(stderrFd, STDERR_FILENO) < 0)
        _exit(execFailureStatus);
    closeInheritedDescriptors();
    if (runsProgram && environment.empty())
        execv(path, args.data());
    else if (runsProgram)
        execve(path, args.data(), environmentPointers.data());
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

// Whether the child has ended, without reaping it: while it is a zombie its
// pid, and the id of the group it leads, cannot be given to another process,
// so a kill of the group cannot reach a stranger.
bool hasEnded(pid_t pid)
{
    siginfo_t info {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// How long a killed program may take to be gone before the call returns
// without it: SIGKILL ends a process at once unless it waits inside the
// kernel (a hung file system).
constexpr std::chrono::milliseconds kReapGrace(500);

// Waits up to `within` for the child to end, without reaping it. Meanwhile
// what it writes to `outputFd` (when 0 or above) is read, so that a program
// that writes while it cleans up is not held by a full pipe.
bool waitEnded(pid_t pid, int pidFd, std::chrono::milliseconds within, int outputFd = -1, std::string* output = nullptr,
               size_t maxOutput = 0)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + within;
    bool reading = outputFd >= 0;
    while (!hasEnded(pid)) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return false;
        int wait = static_cast<int>(left);
        pollfd watched[2];
        nfds_t count = 0;
        if (pidFd >= 0)
            watched[count++] = {pidFd, POLLIN, 0};
        else
            wait = std::min(wait, 10);
        if (reading)
            watched[count++] = {outputFd, POLLIN, 0};
        poll(watched, count, wait);
        if (reading)
            reading = readAvailable(outputFd, *output, maxOutput);
    }
    return true;
}

// Waits up to kReapGrace for a killed child; true with its status once
// reaped. A child still there afterwards is reaped by a thread of its own.
bool reapKilled(pid_t pid, int pidFd, int& rawStatus)
{
    if (!waitEnded(pid, pidFd, kReapGrace)) {
        std::thread([pid] {
            int ignored = 0;
            waitProcess(pid, ignored);
        }).detach();
        return false;
    }
    return waitProcess(pid, rawStatus);
}

// The signal to the child's group, and to the child itself while it runs: a
// program that left its group is not reached by the group's.
void signalRun(pid_t pid, bool exited, int signal)
{
    kill(-pid, signal);
    if (!exited)
        kill(pid, signal);
}

// Waits for a child that leads a process group of its own (reading its
// output from `outputFd` when that is 0 or above) until it ends, its deadline
// passes or it is cancelled; in the last two cases kills it and its group.
int superviseChild(pid_t pid, int outputFd, std::string* output, size_t maxOutput, int errorFd,
                   const RunLimits& limits, int& rawStatus)
{
    using Clock = std::chrono::steady_clock;
    const int pidFd = openPidFd(pid);
    const int cancelFd = limits.cancel != nullptr ? limits.cancel->descriptor() : -1;
    const Clock::time_point end = Clock::now() + limits.deadline;
    bool reading = outputFd >= 0;
    // Read while the program runs, so that it never waits for room; not
    // waited for to its end (something the program left behind may hold it).
    bool readingErrors = errorFd >= 0;
    auto readErrors = [&] {
        if (readingErrors)
            readingErrors = readAvailable(errorFd, *limits.errorOutput, kMaxErrorOutput);
    };
    bool exited = false;
    int outcome = 0;
    while (reading || !exited) {
        if (limits.cancel != nullptr && limits.cancel->isCancelled()) {
            outcome = kRunCancelled;
            break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            outcome = kRunStopped;
            break;
        }
        int wait = static_cast<int>(std::min<long long>(left, 1000));
        pollfd watched[4];
        nfds_t count = 0;
        if (reading)
            watched[count++] = {outputFd, POLLIN, 0};
        if (readingErrors)
            watched[count++] = {errorFd, POLLIN, 0};
        if (!exited && pidFd >= 0)
            watched[count++] = {pidFd, POLLIN, 0};
        if (cancelFd >= 0)
            watched[count++] = {cancelFd, POLLIN, 0};
        if ((!exited && pidFd < 0) || (limits.cancel != nullptr && cancelFd < 0))
            wait = std::min(wait, 20);
        poll(watched, count, wait);
        if (reading)
            reading = readAvailable(outputFd, *output, maxOutput);
        readErrors();
        if (!exited)
            exited = hasEnded(pid);
        // The program has ended, and its own end of the pipe with it: what
        // the pipe still holds came before, and whoever still holds it open
        // was left behind.
        if (exited && reading && (reading = readAvailable(outputFd, *output, maxOutput))) {
            outcome = kRunStopped;
            break;
        }
    }
    // What the program wrote before it ended, or before it was stopped.
    readErrors();
    bool reaped = true;
    if (outcome != 0) {
        if (limits.termGrace.count() > 0) {
            signalRun(pid, exited, SIGTERM);
            exited = waitEnded(pid, pidFd, limits.termGrace, reading ? outputFd : -1, output, maxOutput);
        }
        // Also after the program ended within the grace: what it left in its
        // group goes with it.
        signalRun(pid, exited, SIGKILL);
        reaped = reapKilled(pid, pidFd, rawStatus);
        readErrors();
    } else {
        reaped = waitProcess(pid, rawStatus);
    }
    if (pidFd >= 0)
        close(pidFd);
    if (outcome == 0 && !reaped)
        return kRunWaitFailed;
    return outcome;
}

// The child's standard input when the caller gives none: in a group of its
// own the program would be stopped reading a terminal.
int openNothing()
{
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Spawns the program in a group of its own with the given input (closed here
// afterwards) and supervises it to its end.
int runSupervised(const std::string& program, const std::vector<std::string>& argv, int execFailureStatus,
                  int inputFd, std::string* output, size_t maxOutput, const RunLimits& limits, int& rawStatus)
{
    rawStatus = 0;
    if (limits.endSignal != nullptr)
        *limits.endSignal = 0;
    // Cancelled before it began: nothing runs.
    if (limits.cancel != nullptr && limits.cancel->isCancelled()) {
        if (inputFd >= 0)
            close(inputFd);
        return kRunCancelled;
    }
    int fds[2] = {-1, -1};
    int errorFds[2] = {-1, -1};
    auto closeAll = [&] {
        for (int fd : {fds[0], fds[1], errorFds[0], errorFds[1], inputFd})
            if (fd >= 0)
                close(fd);
    };
    // Only the reading ends are non-blocking: the program's writes still wait for room.
    if ((output != nullptr && pipe2(fds, O_CLOEXEC) != 0) ||
        (limits.errorOutput != nullptr && pipe2(errorFds, O_CLOEXEC) != 0)) {
        const int pipeErrno = errno;
        closeAll();
        errno = pipeErrno;
        return kRunForkFailed;
    }
    for (int fd : {fds[0], errorFds[0]})
        if (fd >= 0)
            fcntl(fd, F_SETFL, O_NONBLOCK);
    const pid_t pid =
        spawn(program, argv, execFailureStatus, fds[1], inputFd, true, limits.environment, errorFds[1]);
    const int spawnErrno = errno;
    for (int* fd : {&fds[1], &errorFds[1], &inputFd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    if (pid < 0) {
        closeAll();
        errno = spawnErrno;
        return kRunForkFailed;
    }
    const int result = superviseChild(pid, fds[0], output, maxOutput, errorFds[0], limits, rawStatus);
    closeAll();
    if (limits.endSignal != nullptr && WIFSIGNALED(rawStatus))
        *limits.endSignal = WTERMSIG(rawStatus);
    return result;
}

} // namespace

ProgramCancel::ProgramCancel() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ProgramCancel::~ProgramCancel()
{
    if (fd >= 0)
        close(fd);
}

void ProgramCancel::cancel()
{
    cancelled = true;
    // Never read: the descriptor stays readable from now on.
    if (fd >= 0) {
        const uint64_t one = 1;
        (void)!write(fd, &one, sizeof one);
    }
}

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

int runProgram(const std::string& program, const std::vector<std::string>& argv, int& rawStatus, int execFailureStatus,
               const RunLimits& limits)
{
    return runSupervised(program, argv, execFailureStatus, openNothing(), nullptr, 0, limits, rawStatus);
}

int runProgramOutput(const std::string& program, const std::vector<std::string>& argv, std::string& output,
                     int& rawStatus, size_t maxOutput, const RunLimits& limits)
{
    return runSupervised(program, argv, 127, openNothing(), &output, maxOutput, limits, rawStatus);
}

int runProgramInput(const std::string& program, const std::vector<std::string>& argv, const std::string& input,
                    int& rawStatus, int execFailureStatus, const RunLimits& limits)
{
    rawStatus = 0;
    if (limits.endSignal != nullptr)
        *limits.endSignal = 0;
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
    return runSupervised(program, argv, execFailureStatus, fds[0], nullptr, 0, limits, rawStatus);
}

const char* runOutcome(int result)
{
    switch (result) {
    case 0:
        return "";
    case kRunStopped:
        return "timed_out";
    case kRunCancelled:
        return "cancelled";
    default:
        return "failed";
    }
}

std::string signalName(int signal)
{
    const char* name = sigabbrev_np(signal);
    return name != nullptr ? std::string("SIG") + name : std::to_string(signal);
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
