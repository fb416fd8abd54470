#pragma once

// The README's "A first tunnel by hand" as its tests read it: the bash blocks
// between the first-tunnel markers, each with where its first line says it
// runs, and the clean-up of whatever a run of them left behind.
//
//   std::string error;
//   std::vector<firsttunnel::Block> blocks = firsttunnel::FirstTunnelSection::read(readme, error);

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace firsttunnel {

// One bash block of the section, and where it runs.
struct Block {
    std::string text; // as it stands, its first line included
    bool oneMachine = false; // runs when both hosts are namespaces of one machine
    bool twoHosts = false; // runs on two real hosts
    bool onA = false; // on two hosts: runs on A
    bool onB = false; // on two hosts: runs on B
};

class FirstTunnelSection {
public:
    static constexpr const char* kBegin = "<!-- first-tunnel: begin -->";
    static constexpr const char* kEnd = "<!-- first-tunnel: end -->";

    // The section's blocks in order. A block whose first line is none of
    // "# on A", "# on B", "# on A and B", "# one machine only", or "# two hosts
    // only, " followed by one of the first three without "# ", and missing
    // markers or blocks, give an empty list and the reason in error.
    static std::vector<Block> read(const std::string& readme, std::string& error)
    {
        const size_t begin = readme.find(kBegin);
        const size_t end = readme.find(kEnd);
        if (begin == std::string::npos || end == std::string::npos || end < begin) {
            error = std::string("README.md lacks the markers ") + kBegin + " and " + kEnd;
            return {};
        }
        const std::string section = readme.substr(begin, end - begin);
        static const std::regex fenced("```bash\n([\\s\\S]*?)```");
        std::vector<Block> blocks;
        for (std::sregex_iterator it(section.begin(), section.end(), fenced), last; it != last; ++it) {
            Block block;
            block.text = (*it)[1].str();
            const std::string first = block.text.substr(0, block.text.find('\n'));
            if (!placeBlock(first, block)) {
                error = "a block of the first tunnel does not say where it runs: " + first;
                return {};
            }
            blocks.push_back(std::move(block));
        }
        if (blocks.empty())
            error = std::string("README.md has no bash blocks between ") + kBegin + " and " + kEnd;
        return blocks;
    }

    // The blocks that run on one machine, joined into one script.
    static std::string oneMachine(const std::vector<Block>& blocks)
    {
        std::string commands;
        for (const Block& block : blocks)
            if (block.oneMachine)
                commands += block.text;
        return commands;
    }

private:
    static bool placeBlock(const std::string& first, Block& block)
    {
        if (first == "# one machine only") {
            block.oneMachine = true;
            return true;
        }
        std::string hosts = first;
        const std::string onlyTwo = "# two hosts only, ";
        if (hosts.rfind(onlyTwo, 0) == 0) {
            hosts = "# " + hosts.substr(onlyTwo.size());
        } else {
            block.oneMachine = true;
        }
        block.twoHosts = true;
        block.onA = hosts == "# on A" || hosts == "# on A and B";
        block.onB = hosts == "# on B" || hosts == "# on A and B";
        return block.onA || block.onB;
    }
};

// Ends the process group of a run (its shell was the leader) and removes the
// network namespaces named, whatever state the run stopped in.
class RunLeftovers {
public:
    RunLeftovers(std::string pgidFile, std::vector<std::string> namespaces)
        : pgidFile_(std::move(pgidFile)), namespaces_(std::move(namespaces))
    {
    }
    ~RunLeftovers()
    {
        const pid_t group = groupOf(pgidFile_);
        if (group > 1 && !groupGone(group)) {
            kill(-group, SIGTERM);
            if (!testsupport::waitFor([&] { return groupGone(group); }, std::chrono::seconds(15),
                                      std::chrono::milliseconds(50)))
                kill(-group, SIGKILL);
        }
        for (const std::string& name : namespaces_)
            if (std::filesystem::exists("/run/netns/" + name))
                testsupport::runProgram({"ip", "netns", "del", name});
    }
    RunLeftovers(const RunLeftovers&) = delete;
    RunLeftovers& operator=(const RunLeftovers&) = delete;

    // The group the run's shell wrote into the file; 0 before it did.
    static pid_t groupOf(const std::string& pgidFile)
    {
        return static_cast<pid_t>(std::atoi(testsupport::readFile(pgidFile).c_str()));
    }
    // Whether no process of the group is left.
    static bool groupGone(pid_t group) { return kill(-group, 0) != 0 && errno == ESRCH; }

private:
    std::string pgidFile_;
    std::vector<std::string> namespaces_;
};

} // namespace firsttunnel
