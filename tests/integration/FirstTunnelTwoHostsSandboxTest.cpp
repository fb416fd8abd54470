// The README's "A first tunnel by hand" as it says to run it on two real
// hosts: two network namespaces joined by a veth pair and sharing nothing
// else the section uses. Each host runs its own shell, in its own mount
// namespace with its own /etc/qvr, /run, /var/state, /tmp/lock and home
// folder, and runs the blocks its first lines give it, in the order they
// stand, after the other host has run the blocks before them. The addresses
// are set as the README tells an operator to, to other ones than the
// example's; scp is the one stand-in: it copies into the other host's home
// folder, as the real one would over the link.
//
// The section runs twice on the same two hosts, their /etc/qvr kept, as an
// operator runs it again after a first attempt. Between the runs each host
// gets back the profile of the first run as it was while its daemon ran,
// active and with that run's saved configuration: what an attempt that
// never reached the stop blocks leaves behind.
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

// The block that stops the daemons; blocks.size() when there is none.
size_t stopBlock(const std::vector<Block>& blocks)
{
    for (size_t i = 0; i < blocks.size(); ++i)
        if (blocks[i].text.find("touch /run/hip.stop") != std::string::npos)
            return i;
    return blocks.size();
}

// The script of one host: its blocks in order, each after the other host's
// blocks before it. With keep set, the active profile is copied there right
// before the daemons are stopped.
std::string twoHostsScript(const std::vector<Block>& blocks, const TunnelHost& self, const TunnelHost& other,
                           const std::string& sync, const std::string& keep)
{
    std::string script = ReadmeBlocks::filledIn(kHostPrelude, {{"@SYNC@", sync},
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
            if (!keep.empty() && i == stopBlock(blocks))
                script += "cp -a \"/etc/qvr/profiles/$(cat /etc/qvr/profiles/.current)\" '" + keep + "'\n";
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

// One run of the section on both hosts: what each printed, and how its
// shell ended.
struct SectionRun {
    std::string outA, outB;
    std::string statusA, statusB;
    std::string shown; // both hosts' output and errors, for a failure message
};

// The display name a profile folder's profile_name holds: its first line.
std::string profileName(const std::string& folder)
{
    const std::string text = testsupport::readFile(folder + "/profile_name");
    return text.substr(0, text.find('\n'));
}

// The profile folders of a host's store whose display name is name.
std::vector<std::string> profilesNamed(const TunnelHost& host, const std::string& name)
{
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(host.root + "/etc/qvr/profiles"))
        if (entry.is_directory() && profileName(entry.path().string()) == name)
            found.push_back(entry.path().filename().string());
    return found;
}

// The value of a shell assignment NAME=VALUE in the text; "" when none.
std::string assigned(const std::string& text, const std::string& name)
{
    std::smatch match;
    return std::regex_search(text, match, std::regex("(^|[\n ])" + name + "=([^ \n]*)")) ? match[2].str()
                                                                                         : std::string();
}

class TwoHosts {
public:
    TwoHosts(const testsupport::TempDir& work, std::vector<Block> blocks)
        : work_(work), blocks_(std::move(blocks)), tag_(std::to_string(getpid())),
          a_ {"a", "fth" + tag_ + "a", "10.98.61.1", work.file("a"), work.file("a/home"), work.file("a/top")},
          b_ {"b", "fth" + tag_ + "b", "10.98.61.2", work.file("b"), work.file("b/home"), work.file("b/top")},
          pgidFile_(work.file("pgid")), leftovers_(pgidFile_, {a_.netns, b_.netns})
    {
    }

    const TunnelHost& a() const { return a_; }
    const TunnelHost& b() const { return b_; }
    const std::string& pgidFile() const { return pgidFile_; }

    // The addresses in the blocks, the link, and each host's own checkout of
    // the same build; false with the reason in error when one failed.
    bool make(std::string& error)
    {
        if (!setHostAddress(blocks_, "a_ip", a_.address) || !setHostAddress(blocks_, "b_ip", b_.address)) {
            error = "the first block does not set a_ip and b_ip:\n" + blocks_[0].text;
            return false;
        }
        if (stopBlock(blocks_) == blocks_.size()) {
            error = "no block of the section stops the daemons (touch /run/hip.stop)";
            return false;
        }
        // The link, and nothing else between the hosts.
        for (const std::vector<std::string>& command : std::vector<std::vector<std::string>> {
                 {"ip", "netns", "add", a_.netns},
                 {"ip", "netns", "add", b_.netns},
                 {"ip", "link", "add", "fth" + tag_, "netns", a_.netns, "type", "veth", "peer", "name",
                  "fth" + tag_ + "p", "netns", b_.netns},
                 {"ip", "-n", a_.netns, "addr", "add", a_.address + "/24", "dev", "fth" + tag_},
                 {"ip", "-n", b_.netns, "addr", "add", b_.address + "/24", "dev", "fth" + tag_ + "p"},
                 {"ip", "-n", a_.netns, "link", "set", "fth" + tag_, "up"},
                 {"ip", "-n", b_.netns, "link", "set", "fth" + tag_ + "p", "up"},
                 {"ip", "-n", a_.netns, "link", "set", "lo", "up"},
                 {"ip", "-n", b_.netns, "link", "set", "lo", "up"},
             }) {
            const testsupport::ChildResult made = testsupport::runProgram(command);
            if (!made.exited || made.exitStatus != 0) {
                error = command[3] + ": " + made.err;
                return false;
            }
        }
        for (const TunnelHost* host : {&a_, &b_}) {
            fs::create_directories(host->top);
            fs::create_directories(host->home);
            fs::create_directories(host->root + "/tmp");
            fs::create_directory_symlink(testsupport::buildDir(), host->top + "/build");
            for (const char* folder : {"tools", "examples"})
                fs::create_directory_symlink(testsupport::sourceDir() + "/" + folder, host->top + "/" + folder);
        }
        return true;
    }

    // Runs the section once on both hosts, as round (1, 2, ...). With
    // keepProfiles, each host's active profile is copied into
    // <host root>/kept-profile right before its daemon stops.
    SectionRun run(int round, bool keepProfiles)
    {
        const std::string name = "round" + std::to_string(round);
        const std::string sync = work_.file(name + "/sync");
        fs::create_directories(sync);
        std::string driver = "echo $$ > '" + pgidFile_ + "'\n";
        for (const TunnelHost* host : {&a_, &b_}) {
            const TunnelHost& other = host == &a_ ? b_ : a_;
            const std::string keep = keepProfiles ? host->root + "/kept-profile" : std::string();
            const std::string script =
                work_.write(name + "/" + host->name + ".sh", twoHostsScript(blocks_, *host, other, sync, keep));
            driver += ReadmeBlocks::filledIn(kHostStart, {{"@NETNS@", host->netns},
                                                          {"@ROOT@", host->root},
                                                          {"@HOME@", host->home},
                                                          {"@SCRIPT@", script},
                                                          {"@OUT@", work_.file(name + "/" + host->name + ".out")},
                                                          {"@ERR@", work_.file(name + "/" + host->name + ".err")},
                                                          {"@NAME@", host->name}});
        }
        driver += "wait $a; echo $? > '" + work_.file(name + "/a.status") + "'\nwait $b; echo $? > '" +
                  work_.file(name + "/b.status") + "'\n";
        const std::string driverFile = work_.write(name + "/two-hosts.sh", driver);

        const auto started = std::chrono::steady_clock::now();
        // A new session, as in the one-machine test: one process group holds
        // both hosts and all they start.
        const testsupport::ChildResult ran = testsupport::runProgram({"setsid", "--wait", "bash", driverFile}, {}, 600);
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
        std::printf("run %d of the first-tunnel section on two hosts took %lld s\n", round,
                    static_cast<long long>(seconds));

        SectionRun result;
        for (const char* host : {"a", "b"})
            result.shown += "\n--- run " + std::to_string(round) + ", " + host + " output\n" +
                            testsupport::readFile(work_.file(name + "/" + host + ".out")) + "\n--- run " +
                            std::to_string(round) + ", " + host + " errors\n" +
                            testsupport::readFile(work_.file(name + "/" + host + ".err"));
        if (!ran.exited || ran.exitStatus != 0)
            result.shown += "\n--- driver\n" + ran.err;
        result.outA = testsupport::readFile(work_.file(name + "/a.out"));
        result.outB = testsupport::readFile(work_.file(name + "/b.out"));
        result.statusA = testsupport::readFile(work_.file(name + "/a.status"));
        result.statusB = testsupport::readFile(work_.file(name + "/b.status"));
        return result;
    }

private:
    const testsupport::TempDir& work_;
    std::vector<Block> blocks_;
    std::string tag_;
    TunnelHost a_;
    TunnelHost b_;
    std::string pgidFile_;
    RunLeftovers leftovers_;
};

// What one run must have shown: the ping answered across the overlay, both
// daemons up, each restarted once for the server's encryption, cleanly.
void expectTunnel(const SectionRun& run)
{
    EXPECT_EQ("0\n", run.statusA) << run.shown;
    EXPECT_EQ("0\n", run.statusB) << run.shown;
    EXPECT_NE(std::string::npos, run.outA.find("4 packets transmitted, 4 received, 0% packet loss")) << run.shown;
    for (const char* line : {"running: true\n", "ostrel: true\n", "tunnel: true\n"})
        EXPECT_NE(std::string::npos, run.outA.find(line)) << line << run.shown;
    // B's values came from B's own hip0, and A used them.
    EXPECT_NE(std::string::npos, run.outB.find("b_lsi=1.")) << run.shown;
    const std::regex restart("hip ended with exit status 0\n");
    for (const std::string* out : {&run.outA, &run.outB}) {
        EXPECT_EQ(1, std::distance(std::sregex_iterator(out->begin(), out->end(), restart), std::sregex_iterator()))
            << run.shown;
        EXPECT_EQ(std::string::npos, out->find("exit status 1")) << run.shown;
    }
}

TEST(FirstTunnelTwoHostsSandbox, TheReadmeBlocksRunTwiceOnTwoHostsThatShareOnlyTheirLink)
{
    std::string error;
    std::vector<Block> blocks =
        FirstTunnelSection::read(testsupport::readFile(testsupport::sourceDir() + "/README.md"), error);
    ASSERT_TRUE(error.empty()) << error;

    testsupport::TempDir work;
    TwoHosts hosts(work, blocks);
    ASSERT_TRUE(hosts.make(error)) << error;

    const SectionRun first = hosts.run(1, true);
    expectTunnel(first);
    // The section deleted its profile once the daemon had stopped.
    for (const TunnelHost* host : {&hosts.a(), &hosts.b()})
        EXPECT_TRUE(profilesNamed(*host, "first").empty()) << host->name << first.shown;

    // What an attempt that stopped its daemons but kept its profile leaves:
    // the profile first, active, with the saved configuration of the first
    // run's identities and their LSIs, and the status the daemon's stop
    // wrote last (the copy was taken while it still ran).
    for (const TunnelHost* host : {&hosts.a(), &hosts.b()}) {
        const std::string kept = host->root + "/kept-profile";
        ASSERT_TRUE(fs::exists(kept + "/m2_cache")) << host->name << first.shown;
        ASSERT_EQ("first", profileName(kept)) << host->name;
        const std::string status = testsupport::readFile(kept + "/hipvars.txt");
        ASSERT_NE(std::string::npos, status.find("hipd_state=running\n")) << host->name << status;
        work.write(std::string(host->name) + "/kept-profile/hipvars.txt",
                   std::regex_replace(status, std::regex("hipd_state=running\n"), "hipd_state=finished\n"));
        fs::rename(kept, host->root + "/etc/qvr/profiles/profile-123999");
        work.write(std::string(host->name) + "/etc/qvr/profiles/.current", "profile-123999\n");
    }

    const SectionRun second = hosts.run(2, false);
    expectTunnel(second);
    // The second run's identities are new: B read its own LSI, not the one
    // the first run's saved configuration put on hip0 at first.
    const std::string firstLsi = assigned(first.outB, "b_lsi");
    const std::string secondLsi = assigned(second.outB, "b_lsi");
    EXPECT_FALSE(firstLsi.empty()) << first.shown;
    EXPECT_NE(firstLsi, secondLsi) << second.shown;

    // The blocks stopped what they started and removed what they made on
    // each host.
    const pid_t group = RunLeftovers::groupOf(hosts.pgidFile());
    ASSERT_GT(group, 1);
    EXPECT_TRUE(testsupport::waitFor([&] { return RunLeftovers::groupGone(group); }, std::chrono::seconds(10),
                                     std::chrono::milliseconds(50)));
    for (const TunnelHost* host : {&hosts.a(), &hosts.b()}) {
        EXPECT_FALSE(fs::exists(host->home + "/first-tunnel")) << host->name;
        EXPECT_FALSE(fs::exists(host->root + "/run/hip.stop")) << host->name;
        EXPECT_TRUE(profilesNamed(*host, "first").empty()) << host->name << second.shown;
        EXPECT_FALSE(fs::exists(host->root + "/etc/qvr/profiles/profile-123999")) << host->name;
    }
}

} // namespace
