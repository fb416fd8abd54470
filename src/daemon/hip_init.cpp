// Start-up and shutdown of the daemon, in the order the subsystems depend on
// each other: settings and crypto, the plug-in and identity, the io channels,
// then the threads; shutdown undoes it from the threads down.

#include <arpa/inet.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/ExitReason.h"
#include "common/StatusVars.h"
#include "common/ThreadUtils.h"
#include "daemon/hip_daemon.h"
#include "datapath/dataplane_conf.h"
#include "datapath/engine_services.h"
#include "datapath/pkt_path.h"
#include "datapath/sadb.h"
#include "hip/espsp.h"
#include "device/DeviceUtils.h"
#include "device/nk_bridge.h"
#include "features/HipService.h"
#include "hip/hip_assoc.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hip/hip_crypto.h"
#include "hip/hip_globals.h"
#include "hip/hip_load_config.h"
#include "hip/hip_signals.h"
#include "hip/hip_thread.h"
#include "hip/hipd_main.h"
#include "hipcfg/engine_services.h"
#include "mgmt/m2c_entry.h"
#include "netlink/Netlink.h"
#include "policy/engine_services.h"

namespace {

const hipcfg_callbacks engineCallbacks = {hip_cb_set_uauth, hipd_is_running, hip_cb_close_hit};

io_channel* openIoChannels(int sets, int port)
{
    int count = 3 * sets;
    auto* channels = static_cast<io_channel*>(calloc(static_cast<size_t>(count), sizeof(io_channel)));
    if (channels == nullptr) {
        nk_clog(BasicLog::ERROR, "%s failed to allocate memory for IO channels\n", "init_hip");
        exitAfterLog(1);
    }
    int filled = 0;
    for (int i = 0; i < sets; ++i) {
        channels[filled] = create_udp_socket(AF_INET, port, "IPv4 UDP");
        if (channels[filled].type != IO_CHANNEL_UDP4) {
            nk_clog(BasicLog::ERROR, "Error creating IPv4 UDP input socket.\n");
            exitAfterLog(1);
        }
        channels[filled++].index = i;
        channels[filled] = create_udp_socket(AF_INET6, port, "IPv6 UDP");
        if (channels[filled].type != IO_CHANNEL_UDP6) {
            nk_clog(BasicLog::ERROR, "Error creating IPv6 UDP input socket.\n");
            exitAfterLog(1);
        }
        channels[filled++].index = i;
    }
    if (init_tap_device(channels + filled, sets, tap_mtu_for(HCNF.overlay_mtu)) != 0)
        exitAfterLog(1);
    filled += sets;
    if (filled != count)
        assertFailure(__FILE__, __LINE__, "io_chan_index == num_io_chans");
    return channels;
}

// The engine's last steps of every orderly stop, once nothing above it runs.
void releaseEngine()
{
    hip_deinit();
    hip_sadb_deinit();
    nk_clog(BasicLog::INFO, "%s: deinit successful, exiting\n", "init_hip");
}

} // namespace

void hip_deinit()
{
    netlink_destroy();
    // Only the daemon's own finished children are reaped: signalling the
    // whole process group would also reach whatever shares the group with a
    // daemon started from a shell.
    int status;
    waitpid(-1, &status, WNOHANG);
    for (int i = 0; i < hip_assoc_table_size && hip_assoc_table != nullptr; ++i)
        if (hip_assoc_table[i].state != UNASSOCIATED)
            free_hip_assoc(&hip_assoc_table[i]);
    deinit_crypto();
    hipcfg_stop();
}

void init_hip(int argc, char** argv)
{
    if (chdir(get_profile_dir()) != 0)
        printf("Failed to change working directory.\n");

    start_options options;
    printf("hip v%s daemon\n", HIPD_VERSION);
    fflush(stdout);
    read_start_options(argc, argv, &options);
    start_settings& settings = options.settings;
    if (settings.cores < 1) {
        fprintf(stderr, "Incorrect number of cores provided: %d\n", settings.cores);
        exitAfterLog(1);
    }
    // Detached before any thread exists: a fork keeps only the calling thread.
    // The working directory stays the profile's, where "hip.conf" is found.
    if (options.daemon) {
        printf("Running in background as daemon.\n");
        fflush(stdout);
        if (daemon(1, 0) != 0)
            fprintf(stderr, "error running as daemon\n");
        else
            hip_lock_update_pid();
    }

    DeviceUtils::installHostServices();
    nk_init_logging();
    globalstate_set("hipd_state", "starting");
    globalstate_start();

    if (init_crypto(options.use_evp) != 0)
        exitAfterLog(1);
    hip_sadb_init();
    datapath_install_engine_services();
    hipcfg_install_engine_services();
    policy_install_engine_services();
    create_hipd_socketpair();
    set_g_state(0);

    const int loaded = hip_load_config(argc, argv, &engineCallbacks);
    if (loaded == HIP_LOAD_STOPPED) {
        // Stopped while the plug-in waited for the device certificate: no
        // thread, socket or tap device exists yet, so the stop is the
        // engine's own last steps.
        globalstate_set("hipd_state", "stopping");
        hip_handle_signals();
        releaseEngine();
        return;
    }
    if (loaded == 0)
        exitAfterLog(1);
    settings.io_channels = get_io_thread_count();

    if (get_linux_kernel_version() != 0) {
        nk_clog(BasicLog::ERROR, "%s: failed to detect Linux kernel version, bailing.\n", "init_hip");
        exitAfterLog(1);
    }
    check_device_ip_settings();
    m2c_init_features();
    pkt_path_init_lsi();

    const int port = hip_socket_port(&options, HCNF.udp_port);
    nk_clog(BasicLog::INFO, "UDP port of the engine's sockets: %d (%s)\n", port,
            options.port_given ? "given with -p" : "udp_port of hip.conf, or its default");
    if (options.port_given && port != HCNF.udp_port)
        nk_clog(BasicLog::WARNING, "UDP port %d given with -p differs from udp_port %d, the port peers send to\n", port,
                HCNF.udp_port);
    int count = 3 * settings.io_channels;
    io_channel* channels = openIoChannels(settings.io_channels, port);
    start_hip_threads(&settings, channels, count, options.use_evp);

    pthread_t mapClient;
    if (pthread_create(&mapClient, nullptr, m2c_app_thread, nullptr) != 0) {
        printf("Unable to start MAP Client thread");
        fflush(stdout);
        exitAfterLog(255);
    }
    set_thread_name(mapClient, "hip mapclient");

    nk_clog(BasicLog::INFO, "HIP threads initialization completed.\n");
    globalstate_set("hipd_state", "running");
    hipd_wait_for_stop();

    globalstate_set("hipd_state", "stopping");
    stop_hip_threads();
    // The management side first: its dispatcher ticks the features and runs
    // the jobs the link manager posts to them, and its connection tells them
    // of every change; none of that may reach a feature while it stops.
    m2c_app_thread_stop();
    pthread_join(mapClient, nullptr);
    // Here, while the log output still runs: a capture or upload is ended
    // now, not by static destructors after main returned.
    if (HipService* service = HipService::instance()) {
        nk_clog(BasicLog::INFO, "HIP shutdown: stopping features\n");
        service->stopFeatures();
    }
    close_io_channels(channels, count);
    free(channels);
    releaseEngine();
}
