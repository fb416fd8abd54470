/*
 * Runs a function or a program in a forked child and collects its standard output and error
 * through two pipes until both close or a deadline passes, then reaps the child and records how it
 * ended. runInChild and runProgram both go through forkWith, which scales the timeout, creates the
 * pipes and hands their read ends to drainPipes. processEnded and pidInFile inspect processes that
 * tests start by other means.
 */
#include "support/ChildProcess.h"

#include "support/TestTiming.h"
#include "support/WaitFor.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

void drainPipes(int outFd, int errFd, pid_t pid, int timeoutSeconds, ChildResult& result)
{
    // The deadline is counted in whole seconds from time(), so the real limit can be up to a
    // second shorter than asked.
    const time_t deadline = time(nullptr) + timeoutSeconds;
    struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    // Both pipes are read in the same loop, so a full pipe never blocks the child while the other
    // pipe is being read. The loop ends once each pipe has reached end of file or an error.
    while (open > 0) {
        int left = static_cast<int>(deadline - time(nullptr));
        // On timeout the child is killed and the loop ends. The waitpid below then reaps it, so
        // the result records the signal.
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        int ready = poll(fds, 2, left * 1000);
        if (ready < 0 && errno == EINTR)
            continue;
        // A poll timeout (0) or a poll error returns to the deadline check at the top of the loop.
        if (ready <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
}

ChildResult forkWith(const std::function<void()>& inChild, int timeoutSeconds)
{
    ChildResult result;
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0)
        return result;
    // Flushes stdio buffers before forking, so the child does not write the parent's pending
    // output a second time into its pipes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        close(outPipe[0]);
        close(outPipe[1]);
        close(errPipe[0]);
        close(errPipe[1]);
        inChild();
        fflush(nullptr);
        // _exit skips the atexit handlers and static destructors the child inherited from the test
        // process.
        _exit(0);
    }
    // The parent closes its write ends; without this, read would never see end of file, because
    // the parent would still hold a writer.
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }
    drainPipes(outPipe[0], errPipe[0], pid, scaledSeconds(timeoutSeconds), result);
    return result;
}

} // namespace

ChildResult runInChild(const std::function<void()>& body, int timeoutSeconds)
{
    return forkWith(body, timeoutSeconds);
}

ChildResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                       int timeoutSeconds)
{
    return forkWith(
        [&] {
            // putenv keeps the given pointer instead of copying the string; the strings of
            // extraEnv stay alive until execvp replaces the child.
            for (const auto& entry : extraEnv)
                putenv(const_cast<char*>(entry.c_str()));
            std::vector<char*> args;
            for (const auto& word : argv)
                args.push_back(const_cast<char*>(word.c_str()));
            args.push_back(nullptr);
            // Nothing the test holds stays open in the program: a script another
            // thread is writing would otherwise stay open for writing here, and
            // its exec would fail with "Text file busy" while this one runs.
            close_range(3, ~0U, 0);
            execvp(args[0], args.data());
            // Status 127 marks a program that could not be executed.
            _exit(127);
        },
        timeoutSeconds);
}

bool processEnded(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string fields;
    std::getline(stat, fields);
    // The state letter is searched after the last ')' because the command name in parentheses may
    // itself hold ')' or spaces. A "Z" there marks a zombie.
    const size_t state = fields.rfind(')');
    // A file that cannot be read (the process is gone) fails the stream and counts as ended.
    return !stat || state == std::string::npos || fields.compare(state, 3, ") Z") == 0;
}

pid_t pidInFile(const std::string& file)
{
    pid_t pid = 0;
    // Reads the file again on each try, because the program may not have written it yet or may
    // have written only part of it.
    waitFor([&] {
        std::ifstream in(file);
        return static_cast<bool>(in >> pid) && pid > 0;
    });
    return pid;
}

} // namespace testsupport
