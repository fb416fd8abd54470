#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// How a child process ended and what it wrote.
struct ChildResult {
    bool exited = false; // ended through exit/_exit
    int exitStatus = -1; // valid when exited
    int signal = 0; // the signal that ended it, when !exited
    std::string out; // everything written to standard output
    std::string err; // everything written to standard error
};

// Each timeout scales with the run's load factor (support/TestTiming.h).

// Runs body in a forked child with stdout and stderr captured; the child exits
// with status 0 when body returns. For code that ends the process (exit codes,
// signals) or that owns process-wide state such as the logging set-up.
ChildResult runInChild(const std::function<void()>& body, int timeoutSeconds = 30);

// Runs a program (argv[0] is searched in PATH) with the given extra environment
// entries ("NAME=value") and captures its output. The program inherits no
// descriptor beyond the standard three.
ChildResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
                       int timeoutSeconds = 30);

// Whether the process runs no more: gone, or a zombie its parent has not
// reaped yet.
bool processEnded(pid_t pid);

// The pid a program wrote into the file, once it is there; 0 when none came.
pid_t pidInFile(const std::string& file);

} // namespace testsupport
