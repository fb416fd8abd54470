#pragma once

// The hip program run as the init system runs it, for tests inside the
// sandbox (private network and mount namespaces, empty /etc/qvr and /run):
// one daemon in the background with its output in files, and the profile
// folders it reads.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/BuildTree.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"
#include "support/WaitFor.h"

namespace testsupport {

inline std::string readTextFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates the parent folders first.
inline void writeTextFile(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

// The program of the build under test.
inline std::string hipProgram()
{
    return buildDir() + "/src/daemon/hip";
}

// One daemon run in the background; killed when the test leaves it running.
class HipDaemonProcess {
public:
    explicit HipDaemonProcess(std::vector<std::string> args)
    {
        args.insert(args.begin(), hipProgram());
        out_ = outDir_.file("hip-out");
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open((out_ + ".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int fd2 = open((out_ + ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd2, 2);
            // A leak found at exit is reported on stderr, which wait() reads.
            setenv("ASAN_OPTIONS", "detect_leaks=1", 1);
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~HipDaemonProcess()
    {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    HipDaemonProcess(const HipDaemonProcess&) = delete;
    HipDaemonProcess& operator=(const HipDaemonProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) { kill(pid_, number); }
    // The exit status, or -1 when it ended by a signal or did not end in time.
    // A sanitizer report in its error output fails the test.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        int status = 0;
        bool done = waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!done)
            return -1;
        ended_ = true;
        if (const std::string report = sanitizerReport(err()); !report.empty())
            ADD_FAILURE() << "the daemon's error output holds a sanitizer report:\n" << report;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string out() const { return readTextFile(out_ + ".stdout"); }
    std::string err() const { return readTextFile(out_ + ".stderr"); }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    TempDir outDir_;
    std::string out_;
};

} // namespace testsupport
