// restartHip against the daemon's fixed pid file and the watchdog service's
// fixed port, both private to the sandbox.
#include <chrono>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../../tools/DatagramRecorder.h"
#include "common/HbClient.h"
#include "device/DeviceUtils.h"
#include "support/TempDir.h"

namespace {

using namespace std::string_literals;

const char* const kPidFile = "/var/run/hip.pid";

TEST(RestartHipSandbox, UnregistersTheServiceAndStopsTheDaemonOfThePidFile)
{
    DatagramRecorder watchdog;
    ASSERT_TRUE(watchdog.bind("127.0.0.1", 54179));
    HbClient::init("idcore", "127.0.0.1", 54179);

    // A daemon stand-in named hip that leaves the way the daemon does on
    // SIGTERM: it removes its pid file.
    testsupport::TempDir dir;
    std::string hip = dir.write("hip", "#!/bin/sh\n"
                                       "trap 'rm -f /var/run/hip.pid; exit 0' TERM\n"
                                       "echo $$ > /var/run/hip.pid\n"
                                       "while :; do sleep 0.05; done\n");
    chmod(hip.c_str(), 0755);
    umask(022);
    pid_t pid = fork();
    if (pid == 0) {
        execl(hip.c_str(), "hip", static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int wait = 0; wait < 400 && access(kPidFile, F_OK) != 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    struct stat info {};
    ASSERT_EQ(stat(kPidFile, &info), 0);
    // Trusted only while nobody but its owner can write it.
    ASSERT_EQ(info.st_mode & 07777, 0644u);

    auto started = std::chrono::steady_clock::now();
    DeviceUtils::restartHip();
    auto took = std::chrono::steady_clock::now() - started;

    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(access(kPidFile, F_OK), 0);
    EXPECT_LT(took, std::chrono::milliseconds(2500));

    std::string datagram;
    ASSERT_TRUE(watchdog.receive(datagram, 2000));
    EXPECT_EQ(datagram, "unregister\nidcore/*\n\0"s);
    ASSERT_TRUE(watchdog.receive(datagram, 2000));
    EXPECT_EQ(datagram, "unregister\nidcore/*\n\0"s);
}

} // namespace
