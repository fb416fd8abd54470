// restartHip against the daemon's fixed pid file and the watchdog service's
// fixed port, both private to the sandbox.
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../../tools/DatagramRecorder.h"
#include "common/HbClient.h"
#include "device/DeviceUtils.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;

const char* const kPidFile = "/var/run/hip.pid";

std::string pidFileText()
{
    std::ifstream in(kPidFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits, at most `limit`, for the condition; true when it came.
template <typename Condition>
bool waitFor(Condition condition, milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// A daemon stand-in named hip that leaves the way the daemon does on SIGTERM:
// it removes its pid file. It writes that file whole (a temporary file
// renamed), unless told to leave it empty. Killed and reaped at scope end if
// it still runs.
class HipStandin {
public:
    explicit HipStandin(bool writesPid)
    {
        std::string write = writesPid ? "echo $$ > /var/run/hip.pid.new && mv /var/run/hip.pid.new /var/run/hip.pid\n"
                                      : ": > /var/run/hip.pid\n";
        std::string hip = dir_.write("hip", "#!/bin/sh\n"
                                            "trap 'rm -f /var/run/hip.pid; exit 0' TERM\n" +
                                                write + "while :; do sleep 0.05; done\n");
        chmod(hip.c_str(), 0755);
        umask(022);
        pid_ = fork();
        if (pid_ == 0) {
            execl(hip.c_str(), "hip", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~HipStandin()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(kPidFile);
    }

    pid_t pid() const { return pid_; }
    // The wait status once the stand-in ended within the limit, else -1.
    int waitEnded(milliseconds limit)
    {
        int status = 0;
        if (!waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit))
            return -1;
        reaped_ = true;
        return status;
    }

private:
    testsupport::TempDir dir_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

TEST(RestartHipSandbox, UnregistersTheServiceAndStopsTheDaemonOfThePidFile)
{
    DatagramRecorder watchdog;
    ASSERT_TRUE(watchdog.bind("127.0.0.1", 54179));
    HbClient::init("idcore", "127.0.0.1", 54179);

    HipStandin hip(true);
    const std::string pidLine = std::to_string(hip.pid()) + "\n";
    ASSERT_TRUE(waitFor([&] { return pidFileText() == pidLine; }, milliseconds(5000)));
    struct stat info {};
    ASSERT_EQ(stat(kPidFile, &info), 0);
    // Trusted only while nobody but its owner can write it.
    ASSERT_EQ(info.st_mode & 07777, 0644u);

    auto started = std::chrono::steady_clock::now();
    DeviceUtils::restartHip();
    auto took = std::chrono::steady_clock::now() - started;

    int status = hip.waitEnded(milliseconds(5000));
    ASSERT_NE(status, -1) << "the stand-in still runs";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(access(kPidFile, F_OK), 0);
    EXPECT_LT(took, milliseconds(2500));

    std::string datagram;
    ASSERT_TRUE(watchdog.receive(datagram, 2000));
    EXPECT_EQ(datagram, "unregister\nidcore/*\n\0"s);
    ASSERT_TRUE(watchdog.receive(datagram, 2000));
    EXPECT_EQ(datagram, "unregister\nidcore/*\n\0"s);
}

TEST(RestartHipSandbox, EmptyPidFileStopsNothingAndIsReportedLikeAMissingOne)
{
    for (bool fileExists : {false, true}) {
        HipStandin hip(false);
        ASSERT_TRUE(waitFor([] { return access(kPidFile, F_OK) == 0; }, milliseconds(5000)));
        if (!fileExists)
            unlink(kPidFile);
        testsupport::LogCapture capture;
        DeviceUtils::restartHip();
        EXPECT_EQ(capture.count("WARNING", "no running hip daemon found to restart"), 1) << fileExists;
        EXPECT_EQ(hip.waitEnded(milliseconds(200)), -1) << "stopped with pid file: " << fileExists;
    }
}

} // namespace
