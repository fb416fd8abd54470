// The hipd thread's loop: start, the passes over select, and what arrives on
// the socket pair from the datapath.

#include <arpa/inet.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/Clock.h"
#include "common/ExitReason.h"
#include "common/HipPidFile.h"
#include "device/nk_bridge.h"
#include "hip/dh_cache.h"
#include "hip/espsp.h"
#include "hip/hip_addr.h"
#include "hip/hip_conf.h"
#include "hip/hip_globals.h"
#include "hip/hip_handlers.h"
#include "hip/hip_netlink.h"
#include "hip/hip_signals.h"
#include "hip/hip_util.h"
#include "hip/hipd_ctx.h"
#include "hip/hipd_main.h"
#include "hip/r1_cache.h"

namespace {

constexpr int64_t kSecond = 1000000;
constexpr int kSelectTimeoutMicros = 50000;
// The daemon's own remover of its pid file lives in a library above this one.
constexpr const char* kPidFile = kHipPidFile;

// A failure before the loop runs leaves the daemon without a control plane:
// end it, so the init system starts it afresh.
[[noreturn]] void errorExit()
{
    nk_clog(BasicLog::WARNING, "main_loop:hip_main_error_exit\n");
    unlink(kPidFile);
    terminate_process(&EXIT_FATAL_ERROR);
}

const char* errorText(int error, char* buffer, size_t size)
{
    return strerror_r(error, buffer, size);
}

void startLoop(hipd_ctx* ctx, hipd_timers* timers)
{
    // The saved forwarding entries come back before anything slow (the R1
    // cache takes seconds on a loaded machine): until then the datapath
    // holds its unknown-SPI answers, which would end the relayed tunnels.
    hip_apply_interval_defaults(&HCNF);
    relay_restore_at_start(ctx);
    ctx->netlink_fd = hip_netlink_open();
    if (ctx->netlink_fd < 0) {
        char text[128];
        nk_clog(BasicLog::ERROR, "Netlink socket error: %s\n", errorText(errno, text, sizeof text));
        errorExit();
    }
    nk_clog(BasicLog::INFO, "%s calling get_my_addresses\n", "main_loop");
    get_my_addresses(ctx);
    if (select_preferred_address() == 0)
        nk_clog(BasicLog::WARNING, "Could not select preferred address\n");
    // Both log why they failed; without key pairs no R1 can answer an I1.
    if (dh_cache_init() != 0 || r1_cache_init() != 0)
        errorExit();
    nk_clog(BasicLog::INFO, "Listening for HIP control packets...\n");
    if (probe_platform_file() != 1)
        errorExit();
    int64_t listening = Clock::monotonicMicros();

    int64_t now = Clock::monotonicMicros();
    timers->last_housekeeping = 0;
    timers->last_sadb_save = now;
    timers->last_stats = now;
    timers->last_heartbeat = now;
    timers->next_autoconnect = now + random_int(0, 5) * kSecond;
    timers->next_relay_probe = timers->next_autoconnect - 2 * kSecond;
    timers->last_r1_renewal = listening;
}

// One message into the receive buffer; its length, or -1 after logging why
// the read failed.
int readMessage(int fd, uint8_t* buffer, const char* what)
{
    ssize_t len = read(fd, buffer, HIPD_RECV_BUFFER);
    if (len < 0) {
        int error = errno;
        char text[128];
        nk_clog(BasicLog::WARNING, "%s read() error - %d %s\n", what, error, errorText(error, text, sizeof text));
    }
    return static_cast<int>(len);
}

void logUnknownActivity(const fd_set& ready, int highest, int espsp_fd, int netlink_fd)
{
    nk_clog(BasicLog::INFO, "unknown socket activity.\n");
    nk_clog(BasicLog::INFO, "Unknown file descriptor activity reported by select:");
    for (int fd = 0; fd < highest; ++fd)
        if (FD_ISSET(fd, &ready))
            nk_clog(BasicLog::INFO, " %d", fd);
    nk_clog(BasicLog::INFO, ", known descriptors: espsp=%d, s_net=%d\n", espsp_fd, netlink_fd);
}

} // namespace

void hip_apply_interval_defaults(hip_conf* conf)
{
    if (conf->peer_autoconnect_interval == 0 && conf->keep_alive_interval == 0)
        return;
    if (conf->keep_alive_interval == 0)
        conf->keep_alive_interval = conf->peer_autoconnect_interval;
    if (conf->relay_keep_alive_interval == 0)
        conf->relay_keep_alive_interval = conf->keep_alive_interval;
}

int main_loop(hipd_ctx* ctx)
{
    nk_clog(BasicLog::INFO, "entry into main_loop\n");
    auto* buffer = static_cast<uint8_t*>(malloc(HIPD_RECV_BUFFER));
    if (buffer == nullptr)
        errorExit();
    init_signal_handlers(!HCNF.nodrik_allow_core_dump);
    hipd_timers timers {};
    startLoop(ctx, &timers);

    for (;;) {
        if (!hipd_is_running()) {
            flush_hip_associations(ctx);
            free(buffer);
            if (ctx->netlink_fd >= 0)
                close(ctx->netlink_fd);
            ctx->netlink_fd = -1;
            local_addr_remove(nullptr, -1);
            return -4;
        }
        fd_set ready;
        FD_ZERO(&ready);
        int pair = espsp[1];
        int netlink = ctx->netlink_fd;
        int highest = -1;
        for (int fd : {pair, netlink}) {
            if (fd >= 0) {
                FD_SET(fd, &ready);
                highest = fd > highest ? fd : highest;
            }
        }
        int64_t now;
        hip_heartbeat(&now, &timers.last_heartbeat, 0);
        timeval timeout {0, kSelectTimeoutMicros};
        int count = select(highest + 1, &ready, nullptr, nullptr, &timeout);
        if (count < 0) {
            int error = errno;
            if (error == EINTR) {
                // The signal that woke the wait may be a stop: turn it into
                // g_state now, and keep serving after any other signal.
                hip_handle_signals();
                continue;
            }
            char text[128];
            nk_clog(BasicLog::WARNING, "select() error: %s.\n", errorText(error, text, sizeof text));
        } else if (count == 0 || now - timers.last_housekeeping > kSecond - 1) {
            // Descriptors that are ready now are read in the next pass.
            hip_housekeeping(ctx, &timers, Clock::monotonicMicros());
        } else if (pair >= 0 && FD_ISSET(pair, &ready)) {
            int len = readMessage(pair, buffer, "ESP socket");
            if (len < 0)
                continue;
            hip_handle_espsp_msg(ctx, buffer, len);
        } else if (netlink >= 0 && FD_ISSET(netlink, &ready)) {
            int len = hip_netlink_read(netlink, buffer, HIPD_RECV_BUFFER);
            if (len < 0) {
                int error = errno;
                char text[128];
                nk_clog(BasicLog::WARNING, "%s read() error - %d %s\n", "Netlink", error,
                        errorText(error, text, sizeof text));
                continue;
            }
            hip_handle_netlink(ctx, reinterpret_cast<const char*>(buffer), len);
        } else {
            logUnknownActivity(ready, highest, pair, netlink);
        }
        hip_handle_signals();
    }
}

void hip_handle_espsp_msg(hipd_ctx* ctx, const uint8_t* msg, int len)
{
    if (len < 1)
        return;
    int type = msg[0];
    // A message too short for its value field is treated as carrying none.
    uint32_t value = len >= static_cast<int>(ESPSP_HEADER_LEN) ? read_be32(msg + 4) : 0;
    switch (type) {
    case ESP_ACQUIRE_LSI: {
        if (value != ESPSP_HIT_LEN || len < static_cast<int>(ESPSP_ACQUIRE_LEN)) {
            nk_clog(BasicLog::WARNING, "mismatched HIT length received from ESP thread\n");
            return;
        }
        const uint8_t* bytes = msg + ESPSP_HEADER_LEN;
        if (!hit_has_prefix(bytes)) {
            nk_clog(BasicLog::WARNING, "received ESP_ACQUIRE_LSI with invalid hit\n");
            return;
        }
        hip_hit hit;
        std::memcpy(hit.data(), bytes, HIT_SIZE);
        initiate_bex(ctx, hit, "(data to send)");
        return;
    }
    case ESP_EXPIRE_SPI:
        if (len < static_cast<int>(ESPSP_EXPIRE_LEN)) {
            nk_clog(BasicLog::WARNING, "mismatched length received from ESP thread\n");
            return;
        }
        if (msg[1] == ESP_EXPIRE_PEER_LOST)
            peer_lost_spi(ctx, value);
        else
            start_expire(ctx, value);
        return;
    case ESP_HIP_PACKET_V4:
    case ESP_HIP_PACKET_V6: {
        if (len < static_cast<int>(ESPSP_HIP_PACKET_HEADER_LEN) ||
            static_cast<uint64_t>(len) != uint64_t {value} + ESPSP_HIP_PACKET_HEADER_LEN) {
            nk_clog(BasicLog::WARNING, "mismatched length received from ESP thread\n");
            return;
        }
        uint32_t in_ifindex;
        std::memcpy(&in_ifindex, msg + ESPSP_HEADER_LEN, sizeof in_ifindex);
        hip_handle_hip_packet(ctx, msg + ESPSP_HIP_PACKET_HEADER_LEN, static_cast<int>(value),
                              type == ESP_HIP_PACKET_V4 ? AF_INET : AF_INET6, static_cast<int>(in_ifindex));
        return;
    }
    case ESP_UPDATE_SPI_ADDR:
        if (value != ESPSP_UPDATE_ADDR_VALUE || len < static_cast<int>(ESPSP_UPDATE_ADDR_LEN)) {
            nk_clog(BasicLog::WARNING, "mismatched update SPI addr length received from ESP thread\n");
            return;
        }
        handle_update_spi_addr(msg);
        return;
    default:
        nk_clog(BasicLog::WARNING, "unknown data received from the ESP thread: %d\n", type);
        return;
    }
}
