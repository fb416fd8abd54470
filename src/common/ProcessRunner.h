#pragma once

#include <atomic>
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
// with `stdinFd` at 0 or above, its standard input. Nothing bounds how long
// the child runs: for programs that the caller waits for, use the runners below.
pid_t spawnProcess(const std::string& program, const std::vector<std::string>& argv, int execFailureStatus,
                   int stdoutFd = -1, int stdinFd = -1);

// Waits for the child to end, retrying when interrupted; false when waitpid
// fails. `rawStatus` is the wait status (WIFEXITED ...).
bool waitProcess(pid_t pid, int& rawStatus);

// Ends a run early from another thread: once cancel() is called, the run that
// uses it (in progress, or still to come) ends its program as its deadline
// would. One object serves one cancel; it must outlive the run.
class ProgramCancel {
public:
    ProgramCancel();
    ~ProgramCancel();
    ProgramCancel(const ProgramCancel&) = delete;
    ProgramCancel& operator=(const ProgramCancel&) = delete;

    void cancel();
    bool isCancelled() const { return cancelled; }
    // Readable once cancelled; -1 when the kernel gave none (a run then looks
    // at the flag in short steps).
    int descriptor() const { return fd; }

private:
    int fd;
    std::atomic<bool> cancelled {false};
};

constexpr std::chrono::milliseconds kDefaultProgramDeadline = std::chrono::seconds(30);

// How long a program may run, what may end it sooner, and how it is ended.
struct RunLimits {
    RunLimits() = default;
    template <class Rep, class Period>
    RunLimits(std::chrono::duration<Rep, Period> deadline, const ProgramCancel* cancel = nullptr)
        : deadline(std::chrono::ceil<std::chrono::milliseconds>(deadline)), cancel(cancel)
    {
    }

    std::chrono::milliseconds deadline = kDefaultProgramDeadline;
    const ProgramCancel* cancel = nullptr;
    // Above 0: a program past its deadline or cancelled is first sent
    // SIGTERM, it and its group, so that it can clean up after itself, and
    // only killed once it is still there after this long.
    std::chrono::milliseconds termGrace {0};
    // "NAME=value" entries added to the program's environment, each in place
    // of an entry of the same name.
    std::vector<std::string> environment;
    // Set: the program's standard error is collected here, its first
    // kMaxErrorOutput bytes (the rest is read and dropped), for the caller to
    // say why it failed. Unset: the program writes to this process's.
    std::string* errorOutput = nullptr;
    // Set: the signal that ended the program, as its wait status gives it;
    // 0 when it exited, or never ran. For callers that pass on only an exit
    // status, to name the signal all the same.
    int* endSignal = nullptr;
};

constexpr size_t kMaxErrorOutput = 4096;

// The runners below run `program` with `argv` to its end, the way every caller
// runs a program it waits for: each word reaches the program as it is,
// whatever characters it holds. The program runs in a process group of its
// own, with its standard input at end of file unless said otherwise. When it
// runs past its deadline, or is cancelled, the program and its group are
// killed (SIGKILL, after SIGTERM and the grace of the limits when they give
// one; a program that moved itself into another group is still signalled by
// its pid) and the call returns: kRunStopped or kRunCancelled, `rawStatus`
// then being the program's own wait status. What the program left running in
// its group when it ended in time is left alone.
//
// Results: 0 with the wait status in `rawStatus`; kRunForkFailed when no child
// could be made, kRunWaitFailed when the child could not be waited for (errno
// set for both). A program that cannot be executed ends with
// `execFailureStatus`.
constexpr int kRunForkFailed = -1;
constexpr int kRunWaitFailed = -2;
constexpr int kRunStopped = -3;
constexpr int kRunCancelled = -4;
int runProgram(const std::string& program, const std::vector<std::string>& argv, int& rawStatus,
               int execFailureStatus = 127, const RunLimits& limits = {});

// runProgram that collects the program's standard output, at most `maxOutput`
// bytes of it (the rest is read and dropped, so the program never blocks).
// When the program ends but something it left behind still holds its output
// open, the group is killed too and the result is kRunStopped. Reading never
// waits for anything but the program itself.
int runProgramOutput(const std::string& program, const std::vector<std::string>& argv, std::string& output,
                     int& rawStatus, size_t maxOutput, const RunLimits& limits = {});

// runProgram that hands `input` to the program on its standard input, then
// end of file. For secrets (a passphrase): unlike an argument or an
// environment entry, standard input is not readable through /proc by other
// processes. The whole input is written before the program starts, so it
// must fit in a pipe (kMaxProgramInput, or less when the user's pipe quota
// is used up); a longer one runs nothing and returns kRunForkFailed with
// errno E2BIG.
constexpr size_t kMaxProgramInput = 65536;
int runProgramInput(const std::string& program, const std::vector<std::string>& argv, const std::string& input,
                    int& rawStatus, int execFailureStatus = 127, const RunLimits& limits = {});

// "timed_out" for kRunStopped, "cancelled" for kRunCancelled, "failed" for
// the other results but 0, "" for 0: the outcome a caller logs.
const char* runOutcome(int result);

// A signal's name as a log gives it: "SIGKILL"; the number for a signal
// without one (the real-time signals).
std::string signalName(int signal);

// The first executable `name` in the directories of PATH ("/usr/bin:/bin"
// when it is unset); "" when there is none.
std::string findProgram(const std::string& name);
