#include "hostnet/ProcessCheck.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/FileUtils.h"
#include "common/StringUtils.h"

pid_t parsePidText(const std::string& text)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return static_cast<pid_t>(std::stol(text));
}

pid_t verifiedPidFileProcess(const std::string& pidFile, const std::string& comm, const std::string& words)
{
    std::string text;
    if (!FileUtils::readFirstLine(text, pidFile).isOk())
        return 0;
    trim(text);
    const pid_t pid = parsePidText(text);
    if (pid <= 0)
        return 0;
    std::string name;
    const std::string proc = "/proc/" + std::to_string(pid);
    if (!FileUtils::readFirstLine(name, proc + "/comm").isOk() || (trim(name), name != comm))
        return 0;
    // A /proc file reports size 0: read it to its end.
    std::ifstream in(proc + "/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return cmdline.find(words) != std::string::npos ? pid : 0;
}

bool inThreadNetworkNamespace(pid_t pid)
{
    struct stat own;
    struct stat other;
    return pid > 0 && stat("/proc/thread-self/ns/net", &own) == 0 &&
           stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &other) == 0 && own.st_dev == other.st_dev &&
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
    // Not a child of ours: its state letter follows the name in brackets.
    std::string stat;
    if (!FileUtils::readFirstLine(stat, "/proc/" + std::to_string(pid) + "/stat").isOk())
        return false;
    const size_t end = stat.rfind(')');
    return end != std::string::npos && stat.compare(end, 3, ") Z") != 0 && stat.compare(end, 3, ") X") != 0;
}

namespace {

// Whether the process ended within 5 seconds.
bool endsWithinFiveSeconds(pid_t pid)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (processRuns(pid)) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

void terminateProcess(pid_t pid)
{
    if (pid <= 0 || kill(pid, SIGTERM) != 0 || endsWithinFiveSeconds(pid))
        return;
    kill(pid, SIGKILL);
    endsWithinFiveSeconds(pid);
}
