/*
 * Sets defaults, then parses the command line into hip_options and HCNF, reads the settings,
 * starts the configuration plug-in with the callbacks, appends the plug-in's host identity to
 * my_hi_head and allocates the association table. Each failing step logs and returns 0, and later
 * steps are skipped.
 */
#include "hip/hip_load_config.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/ExitReason.h"
#include "device/nk_bridge.h"
#include "hip/hip_assoc.h"
#include "hip/hip_conf.h"
#include "hip/hip_globals.h"
#include "hip/hip_hi.h"

namespace {

// Prints the version banner, flushes stdout so it appears before the process ends, and ends
// through terminate_process with EXIT_USAGE.
[[noreturn]] void usageExit()
{
    printf("hip v%s daemon\n", HIPD_VERSION);
    printf("\n");
    fflush(stdout);
    terminate_process(&EXIT_USAGE);
}

void readOptions(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Options that take a value need one more argument: "-conf" given last falls through to
        // the final branch and ends the process with the usage.
        bool has_value = i + 1 < argc;
        if (strcmp(arg, "-v") == 0) {
            hip_options.debug = BasicLog::DEBUG;
        } else if (strcmp(arg, "-vv") == 0) {
            hip_options.debug = BasicLog::TRACE;
        } else if (strcmp(arg, "-q") == 0) {
            hip_options.debug = BasicLog::ERROR;
            hip_options.debug_R1 = BasicLog::ERROR;
        } else if (strcmp(arg, "-d") == 0) {
            hip_options.daemon = 1;
        } else if (strcmp(arg, "-r1") == 0) {
            hip_options.debug_R1 = BasicLog::DEBUG;
        } else if (strcmp(arg, "-nr") == 0) {
            hip_options.no_retransmit = 1;
        } else if (strcmp(arg, "-u") == 0) {
            nk_clog(BasicLog::WARNING, "The -u option has been deprecated. UDP encapsulation is enabled by default "
                                       "and can bedisabled in hip.conf.\n");
        } else if (strcmp(arg, "-conf") == 0 && has_value) {
            snprintf(HCNF.conf_filename, sizeof HCNF.conf_filename, "%s", argv[++i]);
            nk_clog(BasicLog::INFO, "Using user-provided hip.conf file location.\n");
        } else if ((strcmp(arg, "-nc") == 0 || strcmp(arg, "-mt") == 0 || strcmp(arg, "-p") == 0 ||
                    strcmp(arg, "-wd") == 0) &&
                   has_value) {
            // These options are accepted and their value is skipped unused, so "-p 5" advances i
            // by two in all.
            ++i;
        } else if (strcmp(arg, "-noevp") != 0) {
            usageExit();
        }
    }
    nk_clog(BasicLog::INFO, "Setting options: daemon = %s  debug level = %s no_retransmit = %s\n",
            hip_options.daemon ? "yes" : "no", hip_options.debug->fullName, hip_options.no_retransmit ? "yes" : "no");
}

} // namespace

int hip_load_config(int argc, char** argv, const hipcfg_callbacks* callbacks)
{
    hip_options_defaults();
    hip_conf_defaults(&HCNF);
    readOptions(argc, argv);
    nk_clog(BasicLog::NOTICE, "hipd v%s (%d) started.\n", HIPD_VERSION, static_cast<int>(getpid()));
    hip_read_settings(&HCNF);

    const int loaded = hipcfg_init(&HCNF, callbacks);
    // A stop during the plug-in's start returns before any identity or table exists.
    if (loaded == HIPCFG_INIT_STOPPED)
        return HIP_LOAD_STOPPED;
    if (loaded != 0) {
        nk_clog(BasicLog::ERROR, "Error initializing hip config.\n");
        return 0;
    }
    hi_node* own = hipcfg_getHostIdentity();
    if (own == nullptr) {
        nk_clog(BasicLog::ERROR, "Error retrieving host identity from cert\n");
        return 0;
    }
    append_hi_node(&my_hi_head, own);
    // The appended identity must be one get_preferred_hi accepts, else start-up fails.
    if (get_preferred_hi(my_hi_head) == nullptr) {
        nk_clog(BasicLog::ERROR, "The preferred HI specified in %s was not found.\n", "hip.conf");
        return 0;
    }
    // Allocation returns 0 on success, which maps to 1 here.
    return hip_assoc_table_alloc(HCNF.max_hits, HCNF.sa_stats_interval.load()) == 0 ? 1 : 0;
}
