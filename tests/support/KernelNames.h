#pragma once

// Names of the kernel objects a test makes (network namespaces, veth pairs,
// TAP devices, bridges) and the removal of links. The tests of one program
// run in one process, and the kernel frees the links of a removed namespace
// only some time later: a name made from the process id alone would still be
// taken when the next test of the process asks for it.

#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/WaitFor.h"

namespace testsupport {

// stem + the process id + a counter of this process, e.g. "qa41234n7": for
// namespaces, folders and anything else without a length limit.
inline std::string uniqueName(const std::string& stem)
{
    static std::atomic<unsigned> counter {0};
    return stem + std::to_string(getpid() % 100000) + "n" + std::to_string(++counter);
}

// The same, fit for a link (at most 15 characters) while the stem has at most
// four.
inline std::string uniqueKernelName(const std::string& stem)
{
    std::string name = uniqueName(stem);
    // IFNAMSIZ less the terminating zero (<net/if.h> clashes with <linux/if.h>).
    if (name.size() > 15)
        throw std::length_error("link name too long: " + name);
    return name;
}

// Whether the link exists, in the named network namespace or ("") in this one.
inline bool linkExists(const std::string& name, const std::string& netns = "")
{
    std::vector<std::string> argv {"ip"};
    if (!netns.empty())
        argv.insert(argv.end(), {"-n", netns});
    argv.insert(argv.end(), {"link", "show", "dev", name});
    const ChildResult result = runProgram(argv);
    return result.exited && result.exitStatus == 0;
}

// Removes the link (for a veth pair, both ends) and waits until the kernel
// no longer knows its name; false when it still does. Fine for a link that is
// already gone.
inline bool removeLink(const std::string& name, const std::string& netns = "")
{
    std::vector<std::string> argv {"ip"};
    if (!netns.empty())
        argv.insert(argv.end(), {"-n", netns});
    argv.insert(argv.end(), {"link", "del", "dev", name});
    runProgram(argv);
    // Each check starts a program: every 50 ms is often enough.
    return waitFor([&] { return !linkExists(name, netns); }, std::chrono::seconds(30), std::chrono::milliseconds(50));
}

} // namespace testsupport
