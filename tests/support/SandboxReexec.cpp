// Linked into every test program that holds tests needing the test sandbox
// (their own mount and network namespaces). Started directly, such a program
// runs itself again through scripts/sandbox-run before any test starts: run
// on the host, its bind mounts over /etc files and /usr/bin, and its network
// set-up, would land on the machine itself and outlive the run.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool isSet(const char* name)
{
    const char* value = getenv(name);
    return value != nullptr && strcmp(value, "1") == 0;
}

// This program's arguments, NUL-separated. The descriptor must not outlive
// the read: it would be inherited through the exec below by the sandbox and
// by every daemon a test starts there.
std::string commandLine()
{
    std::string text;
    const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

bool runInSandbox()
{
    // CTest starts the sandbox tests through sandbox-run itself, and marks the
    // other tests of a shared program as not needing it.
    if (isSet("QVR_IN_SANDBOX") || isSet("QVR_SANDBOX_NOT_NEEDED"))
        return false;
    const std::string text = commandLine();
    std::vector<std::string> args;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos)
            end = text.size();
        args.emplace_back(text, at, end - at);
        at = end + 1;
    }
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0 || args.empty()) {
        fprintf(stderr, "sandbox: cannot find this program to run it in the test sandbox\n");
        _exit(1);
    }
    self[length] = '\0';
    args[0] = self;
    std::vector<char*> argv;
    static char runner[] = QVR_SANDBOX_RUN;
    argv.push_back(runner);
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(runner, argv.data());
    fprintf(stderr, "sandbox: cannot run %s: %s\n", runner, strerror(errno));
    _exit(1);
}

const bool reexecuted = runInSandbox();

} // namespace
