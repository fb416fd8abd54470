#pragma once

// The socket pair on which the datapath threads tell hipd about events that
// need the HIP engine: a frame waits for a peer without a security
// association, an SPI must be rekeyed, a HIP packet arrived on the UDP port.
//
// One AF_UNIX datagram pair, created once at start-up before any datapath or
// hipd thread runs. espsp[0] is the datapath's sending end, shared by every
// datapath thread without a lock: each message is one datagram written by one
// system call, so messages never interleave. espsp[1] is hipd's receiving end,
// in its select set. It lives with the engine because both sides use it and
// the datapath library builds on the engine's. A datapath write never waits: when hipd's receive queue
// is full the message is dropped and counted, so a flood of HIP packets from
// outside cannot stall the datapath.

#include <cstddef>
#include <cstdint>

#include <sys/socket.h>

// Every message starts with this header:
//
//   0      1                    4                               8
//   +------+--------------------+-------------------------------+-----------
//   | type | reserved (zeros)   | value (network order)         | payload
//   +------+--------------------+-------------------------------+-----------
enum espsp_msg_type : uint8_t {
    ESP_ACQUIRE_LSI = 1, // start a base exchange: value 16, the peer's HIT
    ESP_EXPIRE_SPI = 2, // rekey: value the SPI, no payload; first reserved byte ESP_EXPIRE_PEER_LOST
                        // when the SA's peer answered it with a parameter problem
    ESP_HIP_PACKET_V4 = 3, // value L; in_ifindex (host order); L bytes IPv4 + UDP + HIP
    ESP_HIP_PACKET_V6 = 4, // as type 3 over IPv6
    ESP_UPDATE_SPI_ADDR = 5, // value 132; incoming SPI, reserved, the peer's new address
};

// ESP_EXPIRE_SPI: the peer no longer knows the outgoing SPI (it restarted).
constexpr uint8_t ESP_EXPIRE_PEER_LOST = 1;

constexpr size_t ESPSP_HEADER_LEN = 8;
constexpr size_t ESPSP_HIT_LEN = 16;
constexpr size_t ESPSP_ACQUIRE_LEN = 24;
constexpr size_t ESPSP_EXPIRE_LEN = 8;
// Header and in_ifindex in front of the IP packet of types 3 and 4.
constexpr size_t ESPSP_HIP_PACKET_HEADER_LEN = 12;
constexpr uint32_t ESPSP_UPDATE_ADDR_VALUE = 132;
constexpr size_t ESPSP_UPDATE_ADDR_LEN = 144;
// hipd reads at most this much of one datagram.
constexpr size_t ESPSP_MAX_READ = 9122;

struct espsp_msg {
    uint8_t type;
    uint8_t reserved[3];
    uint32_t value;
    union {
        // The HIT as its 16 wire bytes.
        uint8_t hit[ESPSP_HIT_LEN];
        struct {
            uint32_t in_ifindex;
            uint8_t ip[ESPSP_MAX_READ - ESPSP_HIP_PACKET_HEADER_LEN];
        } hip;
        struct {
            uint32_t spi; // network order
            uint32_t reserved;
            sockaddr_storage addr;
        } update;
    };
};

static_assert(offsetof(espsp_msg, value) == 4);
static_assert(offsetof(espsp_msg, hit) == ESPSP_HEADER_LEN);
static_assert(offsetof(espsp_msg, hip.ip) == ESPSP_HIP_PACKET_HEADER_LEN);
static_assert(offsetof(espsp_msg, update.addr) == 16);
static_assert(offsetof(espsp_msg, update.addr) + sizeof(sockaddr_storage) == ESPSP_UPDATE_ADDR_LEN);

// Both -1 until created.
extern int espsp[2];

// Creates the pair unless it exists; on failure logs and leaves both at -1.
// 0 when the pair exists afterwards, else -1.
int create_hipd_socketpair();
// Closes both ends (shutdown), after which the pair can be created again.
void close_hipd_socketpair();
// Writes the message as one datagram on the datapath's end without waiting.
// A message that cannot be written whole is lost and counted; errors other than
// a full queue are logged with the caller's name. 0 when written, else -1.
int espsp_write(const void* msg, size_t len, const char* caller);
// Asks hipd to rekey the SPI (network order, sent unchanged).
int esp_start_expire(uint32_t spi);
// Tells hipd that the SA's own peer answered the outgoing SPI (network order)
// with an ICMP parameter problem.
int esp_peer_lost_spi(uint32_t spi);
// Messages lost on the datapath's end since start.
uint64_t espsp_drop_count();
