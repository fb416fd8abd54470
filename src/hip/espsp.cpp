// The datapath's end of the socket pair to hipd.

#include "hip/espsp.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include "device/nk_bridge.h"

int espsp[2] = {-1, -1};

namespace {

std::atomic<uint64_t> drops {0};

} // namespace

int create_hipd_socketpair()
{
    if (espsp[0] != -1)
        return 0;
    int fds[2];
    // Close-on-exec: commands the daemon starts must not inherit the pair.
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) {
        nk_clog(BasicLog::WARNING, "socketpair() failed\n");
        return -1;
    }
    espsp[0] = fds[0];
    espsp[1] = fds[1];
    return 0;
}

void close_hipd_socketpair()
{
    for (int& fd : espsp) {
        if (fd != -1)
            close(fd);
        fd = -1;
    }
}

int espsp_write(const void* msg, size_t len, const char* caller)
{
    // MSG_DONTWAIT: a full hipd queue must cost the datapath a lost message,
    // never a stalled thread.
    ssize_t written = send(espsp[0], msg, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (written == static_cast<ssize_t>(len))
        return 0;
    int error = errno;
    drops.fetch_add(1, std::memory_order_relaxed);
    // A full queue happens per packet under a flood: counted, not logged.
    if (written < 0 && (error == EAGAIN || error == EWOULDBLOCK))
        return -1;
    char text[128];
    nk_clog(BasicLog::WARNING, "%s write error: %s\n", caller, strerror_r(error, text, sizeof text));
    return -1;
}

namespace {

int writeExpire(uint32_t spi, uint8_t flag, const char* caller)
{
    unsigned char msg[ESPSP_EXPIRE_LEN] = {ESP_EXPIRE_SPI, flag, 0, 0};
    memcpy(msg + 4, &spi, sizeof spi);
    return espsp_write(msg, sizeof msg, caller);
}

} // namespace

int esp_start_expire(uint32_t spi)
{
    return writeExpire(spi, 0, "esp_start_expire()");
}

int esp_peer_lost_spi(uint32_t spi)
{
    return writeExpire(spi, ESP_EXPIRE_PEER_LOST, "esp_peer_lost_spi()");
}

uint64_t espsp_drop_count()
{
    return drops.load(std::memory_order_relaxed);
}
