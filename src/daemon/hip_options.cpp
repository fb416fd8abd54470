// The two readings of the daemon's command line: main's check that every
// argument is known, and start-up's reading of the values it needs itself.
// The engine's own options are read a third time by hip_load_config.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/ExitReason.h"
#include "daemon/hip_daemon.h"
#include "datapath/dataplane_conf.h"
#include "hip/hip_load_config.h"

#ifndef QVR_BUILD_ID
#define QVR_BUILD_ID "unknown"
#endif

namespace {

// Any argument found inside these texts is accepted: options with a value,
// then flags.
constexpr const char* kValueOptions = "-t-nc-mt-p-wd-conf";
constexpr const char* kFlagOptions = "-v-vv-q-d-r1-nr-u-g-noevp";

int decimal(const char* text)
{
    return static_cast<int>(strtol(text, nullptr, 10));
}

} // namespace

void print_usage()
{
    printf("hip v%s daemon\n", HIPD_VERSION);
    printf("\n");
    fflush(stdout);
}

void print_version()
{
    printf("hip v%s daemon\n", HIPD_VERSION);
    printf("Revision: %s\n", QVR_BUILD_ID);
    fflush(stdout);
}

hip_arg_check hip_check_args(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (strstr(kValueOptions, arg) != nullptr)
            ++i;
        else if (strstr(kFlagOptions, arg) != nullptr)
            continue;
        else if (strcmp(arg, "-V") == 0)
            return HIP_ARGS_VERSION;
        else
            return HIP_ARGS_USAGE;
    }
    return HIP_ARGS_OK;
}

void read_start_options(int argc, char** argv, start_options* options)
{
    options->settings = start_settings {1, 0, 0, DATAPLANE_POOL_BUDGET_KB};
    options->port = HIP_DEFAULT_PORT;
    options->port_given = 0;
    options->use_evp = 1;
    options->daemon = 0;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg[0] == '-' && arg[1] == 'd') {
            options->daemon = 1;
        } else if (strncmp(arg, "-nc", 3) == 0 && value != nullptr) {
            options->settings.cores = decimal(value);
            ++i;
        } else if (strncmp(arg, "-mt", 3) == 0 && value != nullptr) {
            options->settings.mt = decimal(value);
            ++i;
        } else if (strcmp(arg, "-wd") == 0 && value != nullptr) {
            if (value[0] != '\0' && chdir(value) != 0) {
                printf("Failed to change working directory.\n");
                fflush(stdout);
                terminate_process(&EXIT_NORMAL);
            }
            ++i;
        } else if (strcmp(arg, "-conf") == 0) {
            printf("Can not read hip.conf.\n");
            if (value != nullptr)
                ++i;
        } else if (arg[0] == '-' && arg[1] == 'p' && value != nullptr) {
            int port = decimal(value);
            options->port = port >= 1 && port <= 65535 ? port : HIP_DEFAULT_PORT;
            options->port_given = 1;
            ++i;
        } else if (strcmp(arg, "-noevp") == 0) {
            options->use_evp = 0;
        }
    }
}

int hip_socket_port(const start_options* options, int udp_port)
{
    if (options->port_given)
        return options->port;
    // The peers send to udp_port: a daemon that listened elsewhere would be
    // unreachable after the server changed it.
    return udp_port >= 1 && udp_port <= 65535 ? udp_port : HIP_DEFAULT_PORT;
}
