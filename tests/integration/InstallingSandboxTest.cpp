// The README's "Installing", followed as it stands: the files go where
// `cmake --install build --prefix /usr` puts them (under a DESTDIR, shown at
// their places by a read-only overlay on /usr/sbin), the host's /etc/qvr,
// /run, /var/state and /tmp/lock are folders of this test bound over the real
// ones, and the blocks between the installing markers run in one shell from a
// folder holding an identity as an enrolment leaves it. There is no systemd
// here: a stand-in of systemctl does the unit's part, starting the command of
// the installed unit's ExecStart in its WorkingDirectory (the host's root when
// it names none, which here is this test's folder for the host) with the
// environment systemd gives, once at a time.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/ReadmeBlocks.h"
#include "integration/RunLeftovers.h"
#include "support/BuildTree.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kBegin = "<!-- installing: begin -->";
constexpr const char* kEnd = "<!-- installing: end -->";

// An identity as a device's enrolment leaves it: the CA, and a key protected
// with the device id whose certificate's subject names that id.
constexpr const char* kEnrolment =
    R"(openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=install-ca -days 30 2>/dev/null
echo 4711 > device_id
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-128-cbc -pass pass:4711 -out device.key 2>/dev/null
openssl req -new -key device.key -passin pass:4711 -subj "/CN=BHI@32473#4711" -out device.csr
openssl x509 -req -in device.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -out device.pem 2>/dev/null
)";

// systemd's part for the unit hip: start runs the unit's command unless it
// runs already, stop ends it with SIGTERM as the unit's KillSignal says.
constexpr const char* kSystemctl = R"sh(#!/bin/bash
echo "systemctl $*" >> '@LOG@'
main='@MAINPID@'
# An ended daemon may stay a zombie for a while: its parent is not this shell.
running() {
    local state
    state=$([ -s "$main" ] && ps -o stat= -p "$(cat "$main")") && [ -n "$state" ] && [ "${state#Z}" = "$state" ]
}
start() {
    running && return 0
    (cd '@WORKDIR@' && exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin @EXEC@ \
        < /dev/null >> '@JOURNAL@' 2>&1) &
    echo $! > "$main"
}
stop() {
    running || return 0
    kill -TERM "$(cat "$main")"
    for _ in $(seq 150); do running || return 0; sleep 0.1; done
    kill -KILL "$(cat "$main")"
}
case "$*" in
daemon-reload|"enable hip") ;;
"start hip"|"enable --now hip") start ;;
"stop hip") stop ;;
"restart hip") stop; start ;;
*) echo "systemctl stand-in: unknown: $*" >&2; exit 1 ;;
esac
)sh";

// The shell that runs the README's steps: the installed programs at their
// places, the host's own fixed folders, and systemctl's stand-in.
constexpr const char* kPrelude = R"(set -eo pipefail
echo $$ > '@PGID@'
mount -t overlay overlay -o 'lowerdir=@DEST@/usr/sbin:/usr/sbin' /usr/sbin
mount --bind '@SYSTEMCTL@' /usr/bin/systemctl
for path in /etc/qvr /run /var/state /tmp/lock; do
    mkdir -p '@HOST@'$path
    mount --bind '@HOST@'$path $path
done
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
cd '@ENROLMENT@'
)";

// The value of a "Key=" line in the [Service] part of a unit; "" when none.
std::string unitSetting(const std::string& unit, const std::string& key)
{
    std::istringstream lines(unit);
    std::string line;
    bool service = false;
    std::string value;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] == '[')
            service = line == "[Service]";
        else if (service && line.rfind(key + "=", 0) == 0)
            value = line.substr(key.size() + 1);
    }
    return value;
}

// The first line of a file.
std::string firstLine(const std::string& path)
{
    const std::string text = testsupport::readFile(path);
    return text.substr(0, text.find('\n'));
}

// A key=value of a status file such as hipvars.txt; "" when absent.
std::string statusValue(const std::string& path, const std::string& key)
{
    std::smatch match;
    const std::string text = testsupport::readFile(path);
    return std::regex_search(text, match, std::regex("(^|\n) *" + key + "=([^\n]*)")) ? match[2].str() : "";
}

class InstallingSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        blocks =
            ReadmeBlocks::read(testsupport::readFile(testsupport::sourceDir() + "/README.md"), kBegin, kEnd, error);
        ASSERT_TRUE(error.empty()) << error;
        // Its server is one that nobody answers on this host: the daemon then
        // waits for it, which is all these tests need.
        const std::regex server("(^|\n)ostrel=[^\n]*\n");
        ASSERT_TRUE(std::regex_search(blocks[0], server)) << blocks[0];
        blocks[0] = std::regex_replace(blocks[0], server, "$1ostrel=127.0.0.1:8096\n");

        ASSERT_NO_FATAL_FAILURE(install());
        ASSERT_NO_FATAL_FAILURE(systemctlStandIn());
        fs::create_directories(enrolment);
        const testsupport::ChildResult made =
            testsupport::runProgram({"bash", "-ec", std::string("cd '") + enrolment + "'\n" + kEnrolment});
        ASSERT_TRUE(made.exited && made.exitStatus == 0) << made.err;
    }

    void TearDown() override
    {
        // The daemon runs on after the steps, in their process group.
        const pid_t daemon = testsupport::pidInFile(work.file("mainpid"));
        if (daemon > 0 && !testsupport::processEnded(daemon))
            kill(daemon, SIGKILL);
    }

    // `cmake --install` into a DESTDIR. It also writes the list of what it
    // installed into the build folder, which the operator's own install reads
    // back to remove it: that write goes to an overlay whose upper layer is a
    // tmpfs of its own mount namespace, gone when the install ends.
    void install()
    {
        const std::string layers = work.file("build-layers");
        fs::create_directories(layers);
        const testsupport::ChildResult installed = testsupport::runProgram(
            {"unshare", "--mount", "--propagation", "private", "sh", "-ec",
             "mount -t tmpfs build-layers \"$1\"\n"
             "mkdir \"$1/upper\" \"$1/work\"\n"
             "mount -t overlay overlay -o \"lowerdir=$0,upperdir=$1/upper,workdir=$1/work\" \"$0\"\n"
             "DESTDIR=\"$2\" cmake --install \"$0\" --prefix /usr",
             testsupport::buildDir(), layers, dest},
            {}, 300);
        ASSERT_TRUE(installed.exited && installed.exitStatus == 0) << installed.out << installed.err;
        ASSERT_TRUE(fs::exists(dest + "/usr/sbin/hip"));
        ASSERT_TRUE(fs::exists(dest + "/usr/sbin/peeradm"));
    }

    // The stand-in runs what the installed unit says.
    void systemctlStandIn()
    {
        const std::string unit = testsupport::readFile(dest + "/usr/lib/systemd/system/hip.service");
        const std::string command = unitSetting(unit, "ExecStart");
        ASSERT_FALSE(command.empty()) << unit;
        ASSERT_EQ('/', command[0]) << command;
        const std::string workingDirectory = unitSetting(unit, "WorkingDirectory");
        fs::create_directories(host);
        const std::string script = work.write(
            "systemctl", ReadmeBlocks::filledIn(
                             kSystemctl, {{"@LOG@", work.file("systemctl.log")},
                                          {"@MAINPID@", work.file("mainpid")},
                                          {"@WORKDIR@", host + (workingDirectory.empty() ? "/" : workingDirectory)},
                                          {"@EXEC@", command},
                                          {"@JOURNAL@", journal}}));
        fs::permissions(script, fs::perms::owner_all, fs::perm_options::add);
    }

    // Runs the commands after the prelude in a mount namespace of their own;
    // the daemon they start stays in it after they end.
    testsupport::ChildResult steps(const std::string& commands)
    {
        const std::string script =
            work.write("steps.sh", ReadmeBlocks::filledIn(kPrelude, {{"@PGID@", work.file("pgid")},
                                                                     {"@DEST@", dest},
                                                                     {"@SYSTEMCTL@", work.file("systemctl")},
                                                                     {"@HOST@", host},
                                                                     {"@ENROLMENT@", enrolment}}) +
                                       commands);
        return testsupport::runProgram({"setsid", "--wait", "unshare", "--mount", "--propagation", "private", "bash",
                                        "-c", "exec bash \"$0\" > \"$1\" 2> \"$2\"", script, work.file("out"),
                                        work.file("err")},
                                       {}, 300);
    }

    std::string shown() const
    {
        return "\n--- output\n" + testsupport::readFile(work.file("out")) + "\n--- errors\n" +
               testsupport::readFile(work.file("err")) + "\n--- systemctl\n" +
               testsupport::readFile(work.file("systemctl.log")) + "\n--- the daemon's output\n" +
               testsupport::readFile(journal);
    }

    // The README's blocks from the first to the one before the block holding
    // the text, joined; the index of that block in at.
    std::string blocksBefore(const std::string& text, size_t& at) const
    {
        std::string commands;
        for (at = 0; at < blocks.size() && blocks[at].find(text) == std::string::npos; ++at)
            commands += blocks[at];
        return commands;
    }

    std::string profiles() const { return host + "/etc/qvr/profiles/"; }

    // Once the daemon runs on the active profile, its hip.state names its
    // identity and hip0 carries that identity's HIT.
    void expectDaemonOnItsIdentity(const std::string& profileName = "office")
    {
        const std::string current = firstLine(profiles() + ".current");
        ASSERT_FALSE(current.empty()) << shown();
        EXPECT_EQ(profileName, firstLine(profiles() + current + "/profile_name")) << shown();
        const std::string dir = profiles() + current;
        EXPECT_TRUE(testsupport::waitFor([&] { return statusValue(dir + "/hipvars.txt", "hipd_state") == "running"; },
                                         std::chrono::seconds(60), std::chrono::milliseconds(100)))
            << testsupport::readFile(dir + "/hipvars.txt") << shown();
        const std::string hit = statusValue(dir + "/hip.state", "_HIT");
        ASSERT_EQ(0u, hit.rfind("2001:", 0)) << testsupport::readFile(dir + "/hip.state") << shown();
        const testsupport::ChildResult hip0 =
            testsupport::runProgram({"ip", "-6", "-o", "addr", "show", "dev", "hip0"});
        EXPECT_NE(std::string::npos, hip0.out.find(" " + hit + "/28 ")) << hip0.out << hip0.err;
        EXPECT_EQ(std::string::npos, testsupport::readFile(dir + "/hip.log").find("waiting for the device certificate"))
            << testsupport::readFile(dir + "/hip.log");
    }

    // SIGTERM, as the unit's stop sends it: an orderly stop.
    void stopDaemon()
    {
        const pid_t daemon = testsupport::pidInFile(work.file("mainpid"));
        ASSERT_GT(daemon, 1);
        kill(daemon, SIGTERM);
        EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::processEnded(daemon); }, std::chrono::seconds(30),
                                         std::chrono::milliseconds(50)));
        const std::string current = firstLine(profiles() + ".current");
        EXPECT_EQ("finished", statusValue(profiles() + current + "/hipvars.txt", "hipd_state")) << shown();
    }

    testsupport::TempDir work;
    const std::string dest = work.file("dest");
    const std::string host = work.file("host"); // the host's root for the folders bound over the real ones
    const std::string enrolment = work.file("enrolment");
    const std::string journal = work.file("journal");
    std::vector<std::string> blocks;
    RunLeftovers leftovers {work.file("pgid"), {}};
};

TEST_F(InstallingSandbox, TheStepsMakeTheProfileActiveAndTheUnitsDaemonFindsItsIdentity)
{
    std::string commands;
    for (const std::string& block : blocks)
        commands += block;
    const testsupport::ChildResult ran = steps(commands);
    ASSERT_TRUE(ran.exited && ran.exitStatus == 0) << ran.err << shown();

    // The folder create printed is the one that became active.
    const std::string out = testsupport::readFile(work.file("out"));
    const std::string current = firstLine(profiles() + ".current");
    EXPECT_NE(std::string::npos, out.find("profile_dir: " + current + "\n")) << shown();
    EXPECT_TRUE(fs::exists(profiles() + current + "/device.pem")) << shown();
    // activate started the daemon through systemd (after a stop, which
    // found none running); enable --now found it running. One daemon, on its
    // profile from the first.
    const std::string calls = testsupport::readFile(work.file("systemctl.log"));
    EXPECT_NE(std::string::npos,
              calls.find("systemctl start hip\nsystemctl daemon-reload\nsystemctl enable --now hip\n"))
        << calls;
    const std::string daemonOut = testsupport::readFile(journal);
    EXPECT_EQ(std::string::npos, daemonOut.find("Failed to change working directory.")) << shown();
    EXPECT_EQ(daemonOut.find("hip v"), daemonOut.rfind("hip v")) << shown();
    expectDaemonOnItsIdentity();
    stopDaemon();
}

TEST_F(InstallingSandbox, AnOlderProfileOfTheSameNameStaysInactive)
{
    // The template, then a profile office that is not the one being made.
    size_t create = 0;
    const std::string before = blocksBefore("profile create", create);
    ASSERT_LT(create, blocks.size());
    std::string commands = before + "peeradm profile create office ostrel=127.0.0.1 --quiet\n";
    for (size_t i = create; i < blocks.size(); ++i)
        commands += blocks[i];
    const testsupport::ChildResult ran = steps(commands);
    ASSERT_TRUE(ran.exited && ran.exitStatus == 0) << ran.err << shown();

    // The identity went into the new profile office#2, and that one runs.
    const std::string current = firstLine(profiles() + ".current");
    EXPECT_TRUE(fs::exists(profiles() + current + "/device.pem")) << shown();
    expectDaemonOnItsIdentity("office#2");
    stopDaemon();
}

TEST_F(InstallingSandbox, AStartBeforeTheProfileIsActiveWaitsInTheRootUntilActivateMovesIt)
{
    // Enabled and started after step 3, before the profile is active.
    size_t activate = 0;
    const std::string early = blocksBefore("profile activate", activate);
    ASSERT_LT(activate, blocks.size());
    const testsupport::ChildResult ran = steps(early + "systemctl enable --now hip\n");
    ASSERT_TRUE(ran.exited && ran.exitStatus == 0) << ran.err << shown();

    EXPECT_FALSE(fs::exists(profiles() + ".current"));
    // It works in the unit's working directory, the host's root, and waits
    // there: its status file says it is starting, and no hip0 is made.
    EXPECT_TRUE(testsupport::waitFor([&] { return statusValue(host + "/hipvars.txt", "hipd_state") == "starting"; },
                                     std::chrono::seconds(30), std::chrono::milliseconds(100)))
        << shown();
    EXPECT_NE(std::string::npos, testsupport::readFile(journal).find("Failed to change working directory.\n"))
        << shown();
    const testsupport::ChildResult hip0 = testsupport::runProgram({"ip", "link", "show", "dev", "hip0"});
    EXPECT_FALSE(hip0.exited && hip0.exitStatus == 0) << hip0.out;

    // peeradm sees no daemon of a profile; step 4 stops the waiting one and
    // starts it on the profile.
    const testsupport::ChildResult activated = steps(blocks[0] + "peeradm service status\n" + blocks[activate]);
    ASSERT_TRUE(activated.exited && activated.exitStatus == 0) << activated.err << shown();
    EXPECT_NE(std::string::npos, testsupport::readFile(work.file("out")).find("running: false\n")) << shown();
    EXPECT_NE(std::string::npos, testsupport::readFile(work.file("systemctl.log")).find("systemctl stop hip\n"))
        << shown();
    expectDaemonOnItsIdentity();
    stopDaemon();
}

} // namespace
