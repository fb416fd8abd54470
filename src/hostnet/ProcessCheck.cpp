#include "hostnet/ProcessCheck.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "common/FileUtils.h"
#include "common/StringUtils.h"

namespace {

std::string procPath(pid_t pid, const char* entry)
{
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The fields of /proc/<pid>/stat after the command name, which may itself
// hold blanks and brackets: they start after its last ')'. Empty when the
// process is gone.
std::string statFields(pid_t pid)
{
    std::string stat;
    if (!FileUtils::readFirstLine(stat, procPath(pid, "stat")).isOk())
        return std::string();
    const size_t end = stat.rfind(')');
    return end == std::string::npos ? std::string() : stat.substr(end + 1);
}

} // namespace

pid_t parsePidText(const std::string& text)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return static_cast<pid_t>(std::stol(text));
}

bool runsProgram(pid_t pid, const std::string& comm, const std::string& words)
{
    std::string name;
    if (pid <= 0 || !FileUtils::readFirstLine(name, procPath(pid, "comm")).isOk() || (trim(name), name != comm))
        return false;
    // A /proc file reports size 0: read it to its end.
    std::ifstream in(procPath(pid, "cmdline"), std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return cmdline.find(words) != std::string::npos;
}

pid_t verifiedPidFileProcess(const std::string& pidFile, const std::string& comm, const std::string& words)
{
    std::string text;
    if (!FileUtils::readFirstLine(text, pidFile).isOk())
        return 0;
    trim(text);
    const pid_t pid = parsePidText(text);
    return runsProgram(pid, comm, words) ? pid : 0;
}

bool inThreadNetworkNamespace(pid_t pid)
{
    struct stat own;
    struct stat other;
    return pid > 0 && stat("/proc/thread-self/ns/net", &own) == 0 &&
           stat(procPath(pid, "ns/net").c_str(), &other) == 0 && own.st_dev == other.st_dev &&
           own.st_ino == other.st_ino;
}

bool processRuns(pid_t pid)
{
    if (pid <= 0)
        return false;
    int status = 0;
    const pid_t waited = waitpid(pid, &status, WNOHANG);
    if (waited == pid)
        return false;
    if (waited == 0)
        return true;
    // Not a child of ours: its state letter comes first.
    const std::string fields = statFields(pid);
    return fields.size() > 1 && fields[1] != 'Z' && fields[1] != 'X';
}

ProcessIdentity processIdentity(pid_t pid)
{
    if (!processRuns(pid))
        return {};
    // The start time is the 22nd field, the 20th after the command name.
    std::istringstream fields(statFields(pid));
    std::string skipped;
    for (int i = 0; i < 19; ++i)
        fields >> skipped;
    uint64_t startTime = 0;
    if (!(fields >> startTime))
        return {};
    return {pid, startTime};
}

bool isSameProcess(const ProcessIdentity& recorded)
{
    return recorded.pid > 0 && processIdentity(recorded.pid) == recorded;
}

namespace {

// Through syscall(): Debian 12's C library declares the wrappers without C
// linkage for C++.
int openPidFd(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

bool signalThrough(int pidFd, int signal)
{
    return syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0) == 0;
}

// Whether the process ended within 5 seconds.
bool endsWithinFiveSeconds(const ProcessIdentity& process)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (isSameProcess(process)) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

void terminateProcess(const ProcessIdentity& process)
{
    // The descriptor holds on to the process the pid named when it was
    // opened: when that one is still the recorded process, no signal sent
    // through it can reach a later owner of the number.
    const int fd = process.pid > 0 ? openPidFd(process.pid) : -1;
    if (fd < 0)
        return;
    if (isSameProcess(process) && signalThrough(fd, SIGTERM) && !endsWithinFiveSeconds(process)) {
        signalThrough(fd, SIGKILL);
        endsWithinFiveSeconds(process);
    }
    close(fd);
}
