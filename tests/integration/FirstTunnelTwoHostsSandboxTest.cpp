// The README's "A first tunnel by hand" as it says to run it on two real
// hosts: two network namespaces joined by a veth pair and sharing nothing
// else the section uses. Each host runs its own shell, in its own mount
// namespace with its own /etc/qvr, /run, /var/state, /tmp/lock and home
// folder, and runs the blocks its first lines give it, in the order they
// stand, after the other host has run the blocks before them. The addresses
// are set as the README tells an operator to, to other ones than the
// example's; scp is the one stand-in: it copies into the other host's home
// folder, as the real one would over the link.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "integration/FirstTunnelSection.h"
#include "support/BuildTree.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using firsttunnel::Block;
using firsttunnel::FirstTunnelSection;
using firsttunnel::RunLeftovers;

struct TunnelHost {
    std::string name; // "a" or "b"
    std::string netns;
    std::string address;
    std::string root; // the host's own /etc/qvr, /run, /var/state and /tmp/lock are under it
    std::string home;
    std::string top; // its checkout
};

// The text with each @NAME@ replaced by its value.
std::string filledIn(std::string text, const std::vector<std::pair<std::string, std::string>>& values)
{
    for (const auto& [name, value] : values)
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    return text;
}

// Sets the README's address variable to the host's address; false when the
// first block does not set it as the README says.
bool setHostAddress(std::vector<Block>& blocks, const std::string& variable, const std::string& address)
{
    const std::regex assignment("(^|\n)" + variable + "=[0-9.]+\n");
    if (blocks.empty() || !std::regex_search(blocks[0].text, assignment))
        return false;
    blocks[0].text = std::regex_replace(blocks[0].text, assignment, "$1" + variable + "=" + address + "\n");
    return true;
}

// What a host's shell has before the README's blocks: a marker file in
// @SYNC@ for each block it has run (and "failed" when it stopped early), a
// wait for the other host's marker, and scp into the other host's home.
constexpr const char* kHostPrelude = R"(set -eo pipefail
harness_sync='@SYNC@'
trap '[ -e "$harness_sync/@SELF@.done" ] || touch "$harness_sync/@SELF@.failed"' EXIT
harness_after() {
    while [ ! -e "$harness_sync/@OTHER@.$1" ]; do
        if [ -e "$harness_sync/@OTHER@.failed" ]; then echo "host @OTHER@ failed" >&2; exit 1; fi
        sleep 0.1
    done
}
scp() {
    local target=${!#}
    local address=${target%%:*}
    address=${address#*@}
    if [ "$address" != '@OTHER_ADDRESS@' ]; then echo "scp: no host $address" >&2; return 1; fi
    cp "${@:1:$#-1}" '@OTHER_HOME@'/"${target#*:}"
}
cd '@TOP@'
)";

// The script of one host: its blocks in order, each after the other host's
// blocks before it.
std::string twoHostsScript(const std::vector<Block>& blocks, const TunnelHost& self, const TunnelHost& other,
                           const std::string& sync)
{
    std::string script = filledIn(kHostPrelude, {{"@SYNC@", sync},
                                                 {"@SELF@", self.name},
                                                 {"@OTHER_ADDRESS@", other.address},
                                                 {"@OTHER_HOME@", other.home},
                                                 {"@OTHER@", other.name},
                                                 {"@TOP@", self.top}});
    int otherLast = -1;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block& block = blocks[i];
        if (!block.twoHosts)
            continue;
        const bool mine = self.name == "a" ? block.onA : block.onB;
        const bool theirs = self.name == "a" ? block.onB : block.onA;
        if (mine) {
            if (otherLast >= 0)
                script += "harness_after " + std::to_string(otherLast) + "\n";
            script += block.text + "touch \"$harness_sync/" + self.name + "." + std::to_string(i) + "\"\n";
        }
        if (theirs)
            otherLast = static_cast<int>(i);
    }
    return script + "touch \"$harness_sync/" + self.name + ".done\"\n";
}

// How one host is started: in its network namespace, with its own fixed
// folders (as the one-machine section's "on" does), its home and its
// temporary folder.
constexpr const char* kHostStart = R"(ip netns exec @NETNS@ sh -c 'for path in /etc/qvr /run /var/state /tmp/lock; do
        mkdir -p "$0$path" "$path" && mount --bind "$0$path" "$path" || exit 1
    done
    exec "$@"' '@ROOT@' env HOME='@HOME@' TMPDIR='@ROOT@/tmp' bash '@SCRIPT@' > '@OUT@' 2> '@ERR@' &
@NAME@=$!
)";

TEST(FirstTunnelTwoHostsSandbox, TheReadmeBlocksRunOnTwoHostsThatShareOnlyTheirLink)
{
    std::string error;
    std::vector<Block> blocks =
        FirstTunnelSection::read(testsupport::readFile(testsupport::sourceDir() + "/README.md"), error);
    ASSERT_TRUE(error.empty()) << error;

    testsupport::TempDir work;
    const std::string tag = std::to_string(getpid());
    TunnelHost a {"a", "fth" + tag + "a", "10.98.61.1", work.file("a"), work.file("a/home"), work.file("a/top")};
    TunnelHost b {"b", "fth" + tag + "b", "10.98.61.2", work.file("b"), work.file("b/home"), work.file("b/top")};
    ASSERT_TRUE(setHostAddress(blocks, "a_ip", a.address)) << blocks[0].text;
    ASSERT_TRUE(setHostAddress(blocks, "b_ip", b.address)) << blocks[0].text;

    const std::string pgidFile = work.file("pgid");
    RunLeftovers leftovers(pgidFile, {a.netns, b.netns});
    // The link, and nothing else between the hosts.
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>> {
             {"ip", "netns", "add", a.netns},
             {"ip", "netns", "add", b.netns},
             {"ip", "link", "add", "fth" + tag, "netns", a.netns, "type", "veth", "peer", "name", "fth" + tag + "p",
              "netns", b.netns},
             {"ip", "-n", a.netns, "addr", "add", a.address + "/24", "dev", "fth" + tag},
             {"ip", "-n", b.netns, "addr", "add", b.address + "/24", "dev", "fth" + tag + "p"},
             {"ip", "-n", a.netns, "link", "set", "fth" + tag, "up"},
             {"ip", "-n", b.netns, "link", "set", "fth" + tag + "p", "up"},
             {"ip", "-n", a.netns, "link", "set", "lo", "up"},
             {"ip", "-n", b.netns, "link", "set", "lo", "up"},
         }) {
        const testsupport::ChildResult made = testsupport::runProgram(command);
        ASSERT_TRUE(made.exited && made.exitStatus == 0) << command[3] << ": " << made.err;
    }

    const std::string sync = work.file("sync");
    fs::create_directories(sync);
    std::string driver = "echo $$ > '" + pgidFile + "'\n";
    for (const TunnelHost* host : {&a, &b}) {
        const TunnelHost& other = host == &a ? b : a;
        // Each host's own checkout of the same build.
        fs::create_directories(host->top);
        fs::create_directories(host->home);
        fs::create_directories(host->root + "/tmp");
        fs::create_directory_symlink(testsupport::buildDir(), host->top + "/build");
        for (const char* folder : {"tools", "examples"})
            fs::create_directory_symlink(testsupport::sourceDir() + "/" + folder, host->top + "/" + folder);
        const std::string script = work.write(host->name + ".sh", twoHostsScript(blocks, *host, other, sync));
        driver += filledIn(kHostStart, {{"@NETNS@", host->netns},
                                        {"@ROOT@", host->root},
                                        {"@HOME@", host->home},
                                        {"@SCRIPT@", script},
                                        {"@OUT@", work.file(host->name + ".out")},
                                        {"@ERR@", work.file(host->name + ".err")},
                                        {"@NAME@", host->name}});
    }
    driver +=
        "wait $a; echo $? > '" + work.file("a.status") + "'\nwait $b; echo $? > '" + work.file("b.status") + "'\n";
    const std::string driverFile = work.write("two-hosts.sh", driver);

    const auto started = std::chrono::steady_clock::now();
    // A new session, as in the one-machine test: one process group holds
    // both hosts and all they start.
    const testsupport::ChildResult run = testsupport::runProgram({"setsid", "--wait", "bash", driverFile}, {}, 900);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    std::printf("the first-tunnel section ran on two hosts in %lld s\n", static_cast<long long>(seconds));
    ASSERT_TRUE(run.exited && run.exitStatus == 0) << run.err;

    std::string shown;
    for (const char* name : {"a", "b"})
        shown += std::string("\n--- ") + name + " output\n" +
                 testsupport::readFile(work.file(std::string(name) + ".out")) + "\n--- " + name + " errors\n" +
                 testsupport::readFile(work.file(std::string(name) + ".err"));
    const std::string outA = testsupport::readFile(work.file("a.out"));
    const std::string outB = testsupport::readFile(work.file("b.out"));
    EXPECT_EQ("0\n", testsupport::readFile(work.file("a.status"))) << shown;
    EXPECT_EQ("0\n", testsupport::readFile(work.file("b.status"))) << shown;
    EXPECT_NE(std::string::npos, outA.find("4 packets transmitted, 4 received, 0% packet loss")) << shown;
    for (const char* line : {"running: true\n", "ostrel: true\n", "tunnel: true\n"})
        EXPECT_NE(std::string::npos, outA.find(line)) << line << shown;
    // B's values came from B's own hip0, and A used them.
    EXPECT_NE(std::string::npos, outB.find("b_lsi=1.")) << shown;
    // Each host's daemon restarted once for the server's encryption, cleanly.
    const std::regex restart("hip ended with exit status 0\n");
    for (const std::string* out : {&outA, &outB}) {
        EXPECT_EQ(1, std::distance(std::sregex_iterator(out->begin(), out->end(), restart), std::sregex_iterator()))
            << shown;
        EXPECT_EQ(std::string::npos, out->find("exit status 1")) << shown;
    }
    // The blocks stopped what they started and removed what they made on
    // each host.
    const pid_t group = RunLeftovers::groupOf(pgidFile);
    ASSERT_GT(group, 1);
    EXPECT_TRUE(testsupport::waitFor([&] { return RunLeftovers::groupGone(group); }, std::chrono::seconds(10),
                                     std::chrono::milliseconds(50)));
    for (const TunnelHost* host : {&a, &b}) {
        EXPECT_FALSE(fs::exists(host->home + "/first-tunnel")) << host->name;
        EXPECT_FALSE(fs::exists(host->root + "/run/hip.stop")) << host->name;
        EXPECT_TRUE(fs::exists(host->root + "/etc/qvr/profiles/profile-123123/hip.log")) << host->name;
    }
}

} // namespace
