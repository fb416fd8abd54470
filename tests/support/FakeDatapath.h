/*
 * Replaces the engine's datapath functions with a recorder, so tests see what the engine sends
 * without a real datapath. The constructor makes the object the current one and installs a table
 * of lambdas. The engine later passes the handle from output() back into send, which compares it
 * with the current object before it records anything.
 */
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "hip/hip_datapath.h"

namespace testsupport {

// The engine's service table with a datapath that records: output_send keeps
// every packet with its addresses and answers with sendResult (0 queued, -1 no
// buffer, -2 queue full); the SADB entries answer "nothing there". Installed
// for its lifetime; one at a time per process. output() is the handle to put
// into an engine context.
class FakeDatapath {
public:
    // One sent packet: its bytes copied out of the caller's buffer, and its addresses zero-filled
    // beyond the size their family uses.
    struct Packet {
        std::vector<uint8_t> bytes;
        sockaddr_storage src;
        sockaddr_storage dst;
        int if_index;
    };

    FakeDatapath()
    {
        current() = this;
        hip_datapath_ops ops {};
        // Opening hands back the pointer it was given, unchanged.
        ops.output_open = [](void* start) { return start; };
        ops.output_send = send;
        ops.output_close = [](void*) {};
        // Each SADB hook is a stateless stub. Adding succeeds with 0, look-ups report no SA, and
        // usage and address updates fail with -1.
        ops.sadb_add = [](int, int, const sockaddr*, const sockaddr*, const sockaddr*, const sockaddr*, const sockaddr*,
                          const sockaddr*, uint32_t, const uint8_t*, uint32_t, uint32_t, const uint8_t*, uint32_t,
                          uint32_t, int64_t, int, int, uint8_t, uint64_t*, void*, const char*) { return 0; };
        ops.sadb_schedule_delete = [](uint32_t) { return 0; };
        ops.sadb_spi_in_use = [](uint32_t) { return 0; };
        ops.sadb_get_usage = [](uint32_t, uint64_t*, int64_t*) { return -1; };
        ops.sadb_update_spi_addrs = [](uint32_t, const sockaddr*, const sockaddr*) { return -1; };
        ops.sadb_set_uauth = [](uint32_t, uint8_t) {};
        ops.sadb_addr_has_sa = [](const hip_hit&) { return 0; };
        ops.sadb_relay_spi = [](const hip_hit&, const hip_hit&) { return 0u; };
        ops.sadb_rewrite_relay_dst = [](uint32_t, const sockaddr*, const sockaddr*) { return 0; };
        ops.sadb_save = [](int) {};
        ops.sadb_list_relays = [](void (*)(const char*, const char*, uint64_t, uint64_t)) {};
        hip_datapath_install(ops);
    }
    ~FakeDatapath() { current() = nullptr; }
    FakeDatapath(const FakeDatapath&) = delete;
    FakeDatapath& operator=(const FakeDatapath&) = delete;

    void* output() { return this; }

    std::vector<Packet> sent;
    int sendResult = 0;

private:
    // A function-local static holds the single current instance, so this header defines it without
    // a separate source file.
    static FakeDatapath*& current()
    {
        static FakeDatapath* datapath = nullptr;
        return datapath;
    }

    static void copy(sockaddr_storage* to, const sockaddr* from)
    {
        std::memset(to, 0, sizeof *to);
        // Copies only as many bytes as the family's address structure holds, so a shorter sockaddr
        // is not read past its end. A null address stays all zeros.
        if (from != nullptr)
            std::memcpy(to, from, from->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    }

    static int send(void* output, const uint8_t* data, size_t len, const sockaddr* src, const sockaddr* dst,
                    int if_index)
    {
        auto* self = static_cast<FakeDatapath*>(output);
        // When the handle is not the current instance or a failure is set, nothing is recorded.
        // For example, sendResult = -2 makes every send report a full queue and leaves sent empty.
        if (self != current() || self->sendResult != 0)
            return self->sendResult;
        Packet packet {std::vector<uint8_t>(data, data + len), {}, {}, if_index};
        copy(&packet.src, src);
        copy(&packet.dst, dst);
        self->sent.push_back(packet);
        return 0;
    }
};

} // namespace testsupport
