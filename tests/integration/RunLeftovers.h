#pragma once

// What a run of README blocks leaves behind when it stops early: the
// processes it started and the network namespaces it made.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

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
