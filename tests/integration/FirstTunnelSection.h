#pragma once

// The README's "A first tunnel by hand" as its tests read it: the bash blocks
// between the first-tunnel markers, each with where its first line says it
// runs, and the clean-up of whatever a run of them left behind
// (RunLeftovers).
//
//   std::string error;
//   std::vector<firsttunnel::Block> blocks = firsttunnel::FirstTunnelSection::read(readme, error);

#include <string>
#include <utility>
#include <vector>

#include "integration/ReadmeBlocks.h"
#include "integration/RunLeftovers.h"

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
        std::vector<Block> blocks;
        for (std::string& text : ReadmeBlocks::read(readme, kBegin, kEnd, error)) {
            Block block;
            block.text = std::move(text);
            const std::string first = block.text.substr(0, block.text.find('\n'));
            if (!placeBlock(first, block)) {
                error = "a block of the first tunnel does not say where it runs: " + first;
                return {};
            }
            blocks.push_back(std::move(block));
        }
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

// The clean-up of a run of the section.
using ::RunLeftovers;

} // namespace firsttunnel
