// Heartbeats at the watchdog service's fixed address, received by the
// stand-in program; the sandbox's own network namespace keeps the port free.
#include "common/HbClient.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/BuildTree.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"

namespace {

using namespace std::string_literals;

using testsupport::kSecond;

// Owns one child process. start forks and execs the given program with --output naming the file it
// records into, and the destructor sends SIGTERM and reaps it, so the child never outlives the
// test.
class WatchdogStandin {
public:
    // Starts the program and waits until it has bound its port.
    bool start(const std::string& program, const std::string& output)
    {
        // lines[0] is the read end that the parent keeps; lines[1] is the write end that becomes
        // the child's standard error.
        int lines[2];
        if (pipe(lines) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            // The child's standard error goes into the pipe so that the parent can read the
            // readiness line. Both original descriptors are then closed, so only stderr holds the
            // write end.
            dup2(lines[1], STDERR_FILENO);
            close(lines[0]);
            close(lines[1]);
            execl(program.c_str(), program.c_str(), "--output", output.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit leaves the forked copy of the test program
            // without running its exit handlers.
            _exit(127);
        }
        // The parent closes its write end so that read returns 0 once the child's copy is gone,
        // instead of waiting for a writer that is the parent itself.
        close(lines[1]);
        std::string said;
        char c;
        // Reads one byte at a time and stops at the first newline, so only the first line is
        // compared. If the child exits before writing a newline, read returns 0 and the loop ends.
        while (said.find('\n') == std::string::npos && read(lines[0], &c, 1) == 1)
            said += c;
        close(lines[0]);
        // Only this exact first line counts as ready, including the address that the test later
        // sends to. An empty or different line makes start return false.
        return said == "listening on 127.0.0.1:54179\n";
    }

    ~WatchdogStandin()
    {
        // pid_ stays 0 when start never forked, and a failed fork leaves -1. Both are skipped, so
        // only a real child is signalled.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = 0;
};

TEST(HbClientSandbox, WatchdogServiceSeesUnregisterRegisterAndBeat)
{
    const std::string buildDir = testsupport::buildDir();
    ASSERT_FALSE(buildDir.empty()) << "no build tree above the test program";
    testsupport::TempDir dir;
    std::string received = dir.file("received");
    WatchdogStandin standin;
    ASSERT_TRUE(standin.start(buildDir + "/tools/watchdog-standin", received));

    // Only fake time passes below. With rate 10, 7 seconds is too early for a beat and 8 seconds
    // is enough (see the threshold traced in HbClientTest).
    testsupport::FakeClock clock {1700000000 * kSecond};
    HbClient::init("idcore", "127.0.0.1", 54179);
    HbClient client;
    client.setup("main", 10);
    clock.advance(7 * kSecond);
    EXPECT_FALSE(client.beat());
    clock.advance(1 * kSecond);
    EXPECT_TRUE(client.beat());

    // Datagrams are recorded back to back, each ending in a NUL. The s suffix keeps those NULs,
    // which a plain literal would end at.
    const std::string expected = "unregister\nidcore/*\n\0"s
                                 "register\n{\"service\":\"idcore\",\"thread\":\"main\",\"rate\":\"10\"}\0"s
                                 "idcore/main 10\0"s;
    std::string content;
    for (int wait = 0; wait < 500 && content.size() < expected.size(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        content = testsupport::readFile(received);
    }
    EXPECT_EQ(content, expected);
}

} // namespace
