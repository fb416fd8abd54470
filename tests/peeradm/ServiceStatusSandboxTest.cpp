/*
 * Drives peeradm's `service status` and `service start` commands in a sandbox and checks
 * checkServiceRunning against the same daemon status files. Each test starts from the fixture's
 * active profile. It writes the daemon's status variables, through daemonStatus or straight into
 * hipvars.txt. It then compares the three-line output built by statusLines with the Running,
 * Stopped or Unknown state. Process checks use real children: SleepingProgram gives a live pid
 * with a chosen name, and goneProcess gives a pid that was just reaped. Either pid is written into
 * /var/run/hip.pid.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "PeeradmSandbox.h"
#include "support/WaitFor.h"

using namespace peeradmtest;

namespace {

class ServiceStatus : public ProfileStoreTest {
protected:
    // Every test reads the active profile, so profile-123123 is made active before each test body
    // runs.
    void SetUp() override
    {
        ProfileStoreTest::SetUp();
        makeProfile("profile-123123", "office");
        makeActive("profile-123123");
    }
};

// Builds the expected `service status` output in its fixed order; statusLines(true, false, false)
// gives running: true, ostrel: false and tunnel: false, one per line.
std::string statusLines(bool running, bool ostrel, bool tunnel)
{
    auto flag = [](bool value) { return value ? "true" : "false"; };
    return std::string("running: ") + flag(running) + "\nostrel: " + flag(ostrel) + "\ntunnel: " + flag(tunnel) + "\n";
}

TEST_F(ServiceStatus, RunsWhileTheStatusFileIsYoungerThanSixSeconds)
{
    // A stamp 5 s old gives all three lines true, while the same variables 6 s old give all false,
    // so the age alone decides.
    daemonStatus("profile-123123", 5, 60, "hipd_state=running\npeers.count=2\nostrel.up=true\n");
    EXPECT_EQ(statusLines(true, true, true), out({"service", "status"}));
    EXPECT_EQ(ServiceState::Running, checkServiceRunning());

    daemonStatus("profile-123123", 6, 60, "hipd_state=running\npeers.count=2\nostrel.up=true\n");
    EXPECT_EQ(statusLines(false, false, false), out({"service", "status"}));
    EXPECT_EQ(ServiceState::Stopped, checkServiceRunning());
}

TEST_F(ServiceStatus, OnlyAWholeRecentPastSecondCountsAsRunning)
{
    // Only whole numbers from kNow - 5 up to kNow count. Future seconds, fractions, trailing text,
    // an empty value, numbers too large for 64 bits and the lowest 64-bit value all give Stopped.
    const std::string now = std::to_string(kNow);
    const std::pair<std::string, bool> cases[] = {
        {std::to_string(kNow - 5), true},
        {now, true},
        {std::to_string(kNow + 1), false}, // a stale file from before the clock went back
        {std::to_string(kNow + 1000000), false},
        {"nan", false},
        {"1e300", false},
        {"-1e300", false},
        {now + ".5", false},
        {now + "x", false},
        {"", false},
        {"99999999999999999999", false},
        {"-9223372036854775808", false},
    };
    for (const auto& [stamp, running] : cases) {
        writeFile(profilePathOf("profile-123123", "hipvars.txt"),
                  "uptime.now=" + stamp + "\nuptime.started=-9223372036854775808\nhipd_state=up\n");
        EXPECT_EQ(running ? ServiceState::Running : ServiceState::Stopped, checkServiceRunning()) << stamp;
        EXPECT_EQ(statusLines(running, false, false), out({"service", "status"})) << stamp;
    }
}

TEST_F(ServiceStatus, ConnectionAndTunnelFollowTheStatusVariables)
{
    struct Case {
        int uptime;
        std::string vars;
        std::string expected;
    };
    // ostrel.up=TRUE is not read as true. Without hipd_state neither line is set, even with peers
    // and ostrel up.
    const Case cases[] = {
        // In its first seconds the daemon reports neither.
        {3, "hipd_state=running\npeers.count=2\nostrel.up=true\n", statusLines(true, false, false)},
        {60, "hipd_state=running\npeers.count=0\nostrel.up=true\n", statusLines(true, true, false)},
        {60, "hipd_state=running\npeers.count=1\nostrel.up=TRUE\n", statusLines(true, false, true)},
        {60, "peers.count=1\nostrel.up=true\n", statusLines(true, false, false)},
    };
    for (const Case& c : cases) {
        daemonStatus("profile-123123", 1, c.uptime, c.vars);
        EXPECT_EQ(c.expected, out({"service", "status"})) << c.vars;
    }
}

// A sleeping program of that name: "hip" stands for a live daemon.
class SleepingProgram {
public:
    // The copied sleep runs with the given name as argv[0], so /proc shows that name; the child
    // leaves with 127 if its exec failed.
    explicit SleepingProgram(const std::string& name)
    {
        const std::string program = dir.file(name);
        std::filesystem::copy_file("/bin/sleep", program);
        pid = fork();
        if (pid == 0) {
            execl(program.c_str(), name.c_str(), "60", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~SleepingProgram()
    {
        // Reaping after the kill leaves no zombie whose pid would still look taken.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    SleepingProgram(const SleepingProgram&) = delete;
    SleepingProgram& operator=(const SleepingProgram&) = delete;

    bool named(const std::string& name) const
    {
        // The comm file ends in a newline, hence the newline added to the name.
        return readText("/proc/" + std::to_string(pid) + "/comm") == name + "\n";
    }

    testsupport::TempDir dir;
    pid_t pid = -1;
};

// A pid that named a process a moment ago and names none now.
pid_t goneProcess()
{
    // The child is reaped before the pid is returned, so the pid names no process when the test
    // writes it.
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST_F(ServiceStatus, AFinishedDaemonOrAGoneProcessIsStoppedWhateverTheStamp)
{
    SleepingProgram daemon("hip");
    SleepingProgram stranger("sleeper");
    // A forked child keeps the test's own name until exec, so the pids are used only once both
    // names show.
    ASSERT_TRUE(testsupport::waitFor([&] { return daemon.named("hip") && stranger.named("sleeper"); }));
    const std::string live = std::to_string(daemon.pid) + "\n";
    const std::string gone = std::to_string(goneProcess()) + "\n";
    const std::string other = std::to_string(stranger.pid) + "\n"; // the pid taken by another program
    struct Case {
        std::string state;
        const std::string* pidFile; // none: no pid file
        mode_t mode;
        bool running;
    };
    // With a pid file, the pid must belong to a live process named hip, and finished stays stopped
    // even then. A world-writable 0666 file is ignored.
    const Case cases[] = {
        {"running", nullptr, 0644, true},
        {"stopping", nullptr, 0644, true},
        {"finished", nullptr, 0644, false},
        {"finished", &live, 0644, false},
        {"running", &live, 0644, true},
        {"running", &gone, 0644, false},
        {"running", &other, 0644, false},
        // Anyone could have written it: no evidence either way.
        {"running", &gone, 0666, true},
    };
    for (const Case& c : cases) {
        // The pid file is removed before each case and after the loop, so no case and no later
        // test reads a stale one.
        std::filesystem::remove("/var/run/hip.pid");
        if (c.pidFile != nullptr)
            writeFile("/var/run/hip.pid", *c.pidFile, c.mode);
        daemonStatus("profile-123123", 1, 60, "hipd_state=" + c.state + "\npeers.count=1\nostrel.up=true\n");
        const std::string what = c.state + " " + (c.pidFile ? *c.pidFile : "no pid file");
        EXPECT_EQ(c.running ? ServiceState::Running : ServiceState::Stopped, checkServiceRunning()) << what;
        // peers.count=1 and ostrel.up=true make all three lines follow the running state.
        EXPECT_EQ(statusLines(c.running, c.running, c.running), out({"service", "status"})) << what;
    }
    std::filesystem::remove("/var/run/hip.pid");
}

TEST_F(ServiceStatus, IncompleteOrMissingStatusFiles)
{
    // A file holding only uptime.now gives Unknown, yet the command prints all false. A missing
    // status file, and then also a missing .current file, give Stopped.
    writeFile(profilePathOf("profile-123123", "hipvars.txt"), "uptime.now=" + std::to_string(kNow) + "\n");
    EXPECT_EQ(ServiceState::Unknown, checkServiceRunning());
    EXPECT_EQ(statusLines(false, false, false), out({"service", "status"}));

    std::filesystem::remove(profilePathOf("profile-123123", "hipvars.txt"));
    EXPECT_EQ(ServiceState::Stopped, checkServiceRunning());
    std::filesystem::remove(std::string(kStore) + ".current");
    EXPECT_EQ(ServiceState::Stopped, checkServiceRunning());
}

TEST_F(ServiceStatus, TheHostMarkersChooseTheDefaultInitSystem)
{
    // Neither the systemd marker nor an init script: nothing can start it.
    EXPECT_EQ("status_text: child process returned nonzero exit code\nstatus_code: 0x16001001\n",
              out({"service", "start"}));
    EXPECT_EQ("", init.calls());

    // The marker is written empty; its existence alone is enough.
    writeFile("/etc/qvr/.systemctl", "");
    EXPECT_EQ("", out({"service", "start"}));
    EXPECT_EQ("systemctl start hip\n", init.calls());
}

} // namespace
