// The hip daemon.

#include <cstdlib>

#include "common/LogOutput.h"
#include "common/StatusVars.h"
#include "daemon/hip_daemon.h"
#include "hip/hip_signals.h"

int main(int argc, char** argv)
{
    switch (hip_check_args(argc, argv)) {
    case HIP_ARGS_VERSION:
        print_version();
        return 0;
    case HIP_ARGS_USAGE:
        print_usage();
        return 0;
    case HIP_ARGS_OK:
        break;
    }
    // Before the pid file names this process, so whoever reads it can stop us.
    catch_signals_at_start();
    if (hip_acquirelock() != 1)
        return 1;
    init_hip(argc, argv);
    globalstate_set("hipd_state", "finished");
    globalstate_stop();
    // The last lines of the shutdown are still queued for the log thread.
    stopLogOutput();
    drainLogOutput();
    // Last, while the lock is still held: whoever waits for the file to go
    // (a restart) then finds the stop complete.
    remove_pid_file();
    return 0;
}
