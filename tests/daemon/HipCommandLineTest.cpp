/*
 * Tests the hip daemon's command-line and host helpers as plain functions: the first argument
 * scan, the start options and their defaults, the choice of socket port, the version and usage
 * text, the pid-file lock, profile selection, kernel release parsing and the tap MTU rule. Args
 * builds an argv with "hip" as argv[0] from strings it owns, and check and startOptions wrap the
 * two parsers around it. Calls that print, exit or take a process-wide lock run in a child through
 * runInChild, so the test process keeps running and the child's output can be compared.
 */
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/hip_daemon.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

struct Args {
    // All strings are in texts before any pointer is taken, and none is added afterwards, so each
    // char* into a std::string stays valid for as long as the Args lives.
    explicit Args(std::vector<std::string> list) : texts(std::move(list))
    {
        texts.insert(texts.begin(), "hip");
        for (std::string& text : texts)
            pointers.push_back(text.data());
        // A trailing null entry past argc, as a real argv has.
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(texts.size()); }
    char** argv() { return pointers.data(); }

    std::vector<std::string> texts;
    std::vector<char*> pointers;
};

hip_arg_check check(std::vector<std::string> list)
{
    Args args(std::move(list));
    return hip_check_args(args.argc(), args.argv());
}

start_options startOptions(std::vector<std::string> list)
{
    Args args(std::move(list));
    start_options options;
    // read_start_options fills options in place, and the result is returned by value, so nothing
    // refers to args once it is gone.
    read_start_options(args.argc(), args.argv(), &options);
    return options;
}

TEST(HipCommandLine, FirstScanAcceptsKnownOptions)
{
    struct Case {
        std::vector<std::string> args;
        hip_arg_check result;
    };
    // The cases show that -V wins even after an unknown option, that the first scan knows which
    // options take a value, and that an unknown option leads to usage.
    const std::vector<Case> cases = {
        {{}, HIP_ARGS_OK},
        {{"-v", "-nr", "-p", "4000", "-conf", "/x/hip.conf", "-noevp"}, HIP_ARGS_OK},
        // A value is skipped unread, even one that looks like "-V".
        {{"-nc", "-V"}, HIP_ARGS_OK},
        {{"-V"}, HIP_ARGS_VERSION},
        {{"-d", "-V", "-bogus"}, HIP_ARGS_VERSION},
        {{"-bogus"}, HIP_ARGS_USAGE},
        {{"-x"}, HIP_ARGS_USAGE},
        // "-c" lies inside "-conf": it passes here with a value.
        {{"-c", "anything"}, HIP_ARGS_OK},
        {{"-t", "1"}, HIP_ARGS_OK},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + " ";
        // SCOPED_TRACE tags any failure with the arguments of its case.
        SCOPED_TRACE(joined);
        EXPECT_EQ(check(c.args), c.result);
    }
}

TEST(HipCommandLine, StartOptions)
{
    // With no arguments: one core, mt 0, a pool budget of 30000, port 10500, EVP on, and no
    // detaching.
    start_options defaults = startOptions({});
    EXPECT_EQ(defaults.settings.cores, 1);
    EXPECT_EQ(defaults.settings.mt, 0);
    EXPECT_EQ(defaults.settings.pool_budget, 30000);
    EXPECT_EQ(defaults.port, 10500);
    EXPECT_EQ(defaults.use_evp, 1);
    EXPECT_EQ(defaults.daemon, 0);

    start_options set = startOptions({"-nc", "4", "-mt", "800", "-p", "4000", "-noevp", "-d"});
    EXPECT_EQ(set.settings.cores, 4);
    EXPECT_EQ(set.settings.mt, 800);
    EXPECT_EQ(set.settings.pool_budget, 30000);
    EXPECT_EQ(set.port, 4000);
    EXPECT_EQ(set.use_evp, 0);
    EXPECT_EQ(set.daemon, 1);

    // Ports 0, 70000, -1 and non-numeric text fall back to 10500, while 65535, the top of the
    // range, is kept.
    for (const char* port : {"0", "70000", "-1", "x"})
        EXPECT_EQ(startOptions({"-p", port}).port, 10500) << port;
    EXPECT_EQ(startOptions({"-p", "65535"}).port, 65535);
    // "-nc 0" is stored as given; the daemon start tests show it rejected later with status 1.
    EXPECT_EQ(startOptions({"-nc", "0"}).settings.cores, 0);
}

// The sockets follow udp_port, the port the peers send to, unless "-p" was
// given: then "-p" wins, with its own rule for a value out of range.
TEST(HipCommandLine, SocketPortIsTheGivenPortElseUdpPort)
{
    struct Case {
        std::vector<std::string> args;
        int udpPort; // as hip.conf left it (10500 when absent)
        int expected;
    };
    // A udp_port of 0 gives 10500; with -p the given port wins over udp_port, but an out-of-range
    // -p 70000 gives 10500 rather than udp_port.
    const Case cases[] = {
        {{}, 10600, 10600},
        {{}, 10500, 10500},
        {{}, 0, 10500},
        {{"-p", "10700"}, 10600, 10700},
        {{"-p", "10500"}, 10600, 10500},
        {{"-p", "70000"}, 10600, 10500},
    };
    for (const Case& c : cases) {
        const start_options options = startOptions(c.args);
        EXPECT_EQ(hip_socket_port(&options, c.udpPort), c.expected)
            << (c.args.empty() ? "no -p" : "-p " + c.args[1]) << ", udp_port " << c.udpPort;
    }
}

TEST(HipCommandLine, UnenterableWorkingDirectoryEndsWithStatus0)
{
    // The failed chdir ends the process with status 0, so it has to run in a child; the message
    // goes to standard output.
    testsupport::ChildResult r = testsupport::runInChild([] { startOptions({"-wd", "/nonexistent/dir"}); });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "Failed to change working directory.\n");
}

TEST(HipCommandLine, VersionLines)
{
    testsupport::ChildResult r = testsupport::runInChild([] { print_version(); });
    // rfind at position 0 checks a prefix, because the revision text after it varies; only the
    // final newline is checked beyond it.
    EXPECT_EQ(r.out.rfind("hip v2.2.2 daemon\nRevision: ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    r = testsupport::runInChild([] { print_usage(); });
    // Usage prints only the banner line and an empty line.
    EXPECT_EQ(r.out, "hip v2.2.2 daemon\n\n");
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(HipPidLock, HoldsThePidAndRefusesASecondHolder)
{
    testsupport::TempDir dir;
    // The pid file starts with longer stale text, so the later read shows the file is cut down to
    // the new pid line.
    std::string path = dir.write("hip.pid", "99999\nstale text from an old run\n");
    // umask is cleared around the child so the mode found afterwards does not depend on the test's
    // umask, and it is restored before any assertion can return.
    mode_t old = umask(0);
    testsupport::ChildResult r = testsupport::runInChild([&] {
        // Each exit code names the failed check: 2 the lock was not taken, 3 the pid text is
        // wrong, 4 the second acquisition was not refused with 4.
        if (hip_acquirelock_at(path.c_str()) != 1)
            _exit(2);
        if (readFile(path) != std::to_string(getpid()) + "\n")
            _exit(3);
        // A second open file takes the lock as another process would.
        _exit(hip_acquirelock_at(path.c_str()) == 4 ? 0 : 4);
    });
    umask(old);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // The refusal message goes to standard output.
    EXPECT_EQ(r.out, "hip_acquirelock: another instance of hip is already running, exiting.\n");
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST(HipPidLock, LinkAtThePathIsRefused)
{
    testsupport::TempDir dir;
    std::string target = dir.write("target", "keep\n");
    std::string path = dir.file("hip.pid");
    // A symbolic link at the pid path makes hip_acquirelock_at return 3, and the target keeps its
    // text, so nothing is written through the link.
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    testsupport::ChildResult r = testsupport::runInChild([&] { _exit(hip_acquirelock_at(path.c_str())); });
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(readFile(target), "keep\n");
}

TEST(HipProfile, CurrentProfileOrDefault)
{
    testsupport::TempDir dir;
    std::string profiles = dir.path() + "/";
    dir.write("default/hip.conf", "");
    dir.write("office/hip.conf", "");
    dir.write("empty/nodrik.conf", "");
    struct Case {
        const char* current; // null: no ".current"
        std::string dir;
    };
    // A missing or empty .current gives default; a two-line "old\noffice" selects office; a
    // profile without hip.conf, or one that does not exist, gives default.
    const std::vector<Case> cases = {
        {nullptr, profiles + "default/"},      {"", profiles + "default/"},        {"office\n", profiles + "office/"},
        {"old\noffice", profiles + "office/"}, {"empty\n", profiles + "default/"}, {"missing\n", profiles + "default/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current ? c.current : "(none)");
        // Each case starts without .current, so a file left by the previous case cannot leak in.
        std::remove((profiles + ".current").c_str());
        if (c.current != nullptr)
            dir.write(".current", c.current);
        EXPECT_EQ(profile_dir_under(profiles), c.dir);
    }
    // A .current line of 4068 characters selects no profile and falls back to default.
    dir.write(".current", std::string(4068, 'a') + "\n");
    EXPECT_EQ(profile_dir_under(profiles), profiles + "default/");
}

TEST(HipHostChecks, KernelReleaseAndTapMtu)
{
    int major = 0;
    int minor = 0;
    // Major and minor come from the first two dot-separated numbers; "5" with no minor gives -1,
    // as does the first field "0123456789abcdef".
    EXPECT_EQ(linux_kernel_version_from("6.1.0-18-amd64", &major, &minor), 0);
    EXPECT_EQ(major, 6);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(linux_kernel_version_from("5", &major, &minor), -1);
    EXPECT_EQ(linux_kernel_version_from("0123456789abcdef.1", &major, &minor), -1);
    // Reads the running kernel's release and expects it to parse.
    EXPECT_EQ(get_linux_kernel_version(), 0);

    // Settings from 1280 to 65534 are used as the MTU; 1279, 65535 and 0 fall back to 1400.
    const std::vector<std::pair<int, int>> mtus = {
        {1280, 1280}, {1279, 1400}, {65534, 65534}, {65535, 1400}, {0, 1400}};
    for (auto [setting, mtu] : mtus)
        EXPECT_EQ(tap_mtu_for(setting), mtu) << setting;
}

} // namespace
