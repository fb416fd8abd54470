#include "common/ProcessRunner.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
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

} // namespace

pid_t spawnProcess(const std::string& program, const std::vector<std::string>& argv, int execFailureStatus)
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
    if (pid != 0)
        return pid;
    closeInheritedDescriptors();
    if (runsProgram)
        execv(path, args.data());
    _exit(execFailureStatus);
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
