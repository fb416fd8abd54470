#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

// The one way both programs start another program: an argument vector, never a
// shell line built from data.

// Starts `program` with `argv` (argv[0] included) in a child process and
// returns its pid, or -1 when fork fails (errno set). The child closes every
// descriptor above 2 and execs; when there is no program or exec fails it ends
// with `execFailureStatus`. Between fork and exec the child makes only
// async-signal-safe calls: other threads may hold allocator or log locks.
// With `stdoutFd` at 0 or above, the child's standard output is that descriptor;
// with `stdinFd` at 0 or above, its standard input.
pid_t spawnProcess(const std::string& program, const std::vector<std::string>& argv, int execFailureStatus,
                   int stdoutFd = -1, int stdinFd = -1);

// Waits for the child to end, retrying when interrupted; false when waitpid
// fails. `rawStatus` is the wait status (WIFEXITED ...).
bool waitProcess(pid_t pid, int& rawStatus);

// Runs `program` with `argv` to its end, the way every caller that passes
// data (paths, names, addresses) runs a program: each word reaches the program
// as it is, whatever characters it holds. Returns 0 with the wait status in
// `rawStatus`, kRunForkFailed when no child could be made, kRunWaitFailed when
// the child could not be waited for (errno set for both). A program that
// cannot be executed ends with `execFailureStatus`.
constexpr int kRunForkFailed = -1;
constexpr int kRunWaitFailed = -2;
int runProgram(const std::string& program, const std::vector<std::string>& argv, int& rawStatus,
               int execFailureStatus = 127);

// runProgram that collects the program's standard output, at most `maxOutput`
// bytes of it (the rest is read and dropped, so the program never blocks).
// The program runs in a process group of its own with its standard input
// at end of file, and gets `deadline`: when it runs longer, or when it ends
// but something it left behind still holds its output open, the whole group
// is killed (SIGKILL) and the result is kRunStopped, `rawStatus` then being
// the program's own wait status. Reading never waits for anything but the
// program itself.
constexpr int kRunStopped = -3;
constexpr std::chrono::milliseconds kDefaultProgramDeadline = std::chrono::seconds(30);
int runProgramOutput(const std::string& program, const std::vector<std::string>& argv, std::string& output,
                     int& rawStatus, size_t maxOutput, std::chrono::milliseconds deadline = kDefaultProgramDeadline);

// runProgram that hands `input` to the program on its standard input, then
// end of file. For secrets (a passphrase): unlike an argument or an
// environment entry, standard input is not readable through /proc by other
// processes. The whole input is written before the program starts, so it
// must fit in a pipe (kMaxProgramInput, or less when the user's pipe quota
// is used up); a longer one runs nothing and returns kRunForkFailed with
// errno E2BIG.
constexpr size_t kMaxProgramInput = 65536;
int runProgramInput(const std::string& program, const std::vector<std::string>& argv, const std::string& input,
                    int& rawStatus, int execFailureStatus = 127);

// The first executable `name` in the directories of PATH ("/usr/bin:/bin"
// when it is unset); "" when there is none.
std::string findProgram(const std::string& name);
