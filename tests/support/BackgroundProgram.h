#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A program that runs beside the test (a capture, a second ping) until it
// ends or the test stops it; output goes to /dev/null. The destructor stops it,
// so a failed test leaves no process behind.
class BackgroundProgram {
public:
    explicit BackgroundProgram(std::vector<std::string> argv)
    {
        pid_ = fork();
        if (pid_ != 0)
            return;
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    ~BackgroundProgram() { stop(); }
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    bool running()
    {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pid_ = -1;
        }
        return pid_ > 0;
    }
    pid_t pid() const { return pid_; }
    // The exit status once ended; -1 while it runs or when a signal ended it.
    int exitStatus() { return running() ? -1 : status_; }

    // SIGTERM, and SIGKILL when it has not ended within 5 seconds.
    void stop()
    {
        if (!running())
            return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100 && running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (running()) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

} // namespace testsupport
