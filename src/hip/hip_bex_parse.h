#pragma once

// Helpers the base-exchange parsers of both sides share (not for other
// modules).

#include <sys/socket.h>

#include <cstdint>

#include "hip/hip_packet.h"

struct hip_assoc;
struct hipd_ctx;

// Suite ids 1..12 of HIP_TRANSFORM and ESP_TRANSFORM.
constexpr int HIP_TRANSFORMS_MAX = 12;

// NOTIFY message types the base exchange sends.
enum bex_notify_type : int {
    NOTIFY_UNSUPPORTED_CRITICAL_PARAMETER_TYPE = 1,
    NOTIFY_INVALID_SYNTAX = 7,
    NOTIFY_INVALID_DH_CHOSEN = 14,
    NOTIFY_INVALID_DH_CHOSEN_I2 = 15,
    NOTIFY_NO_HIP_PROPOSAL_CHOSEN = 16,
    NOTIFY_INVALID_HIP_TRANSFORM_CHOSEN = 17,
    NOTIFY_NO_ESP_PROPOSAL_CHOSEN = 18,
    NOTIFY_INVALID_ESP_TRANSFORM_CHOSEN = 19,
    NOTIFY_AUTHENTICATION_FAILED = 24,
    NOTIFY_CHECKSUM_FAILED = 26,
    NOTIFY_HMAC_FAILED = 28,
    NOTIFY_ENCRYPTION_FAILED = 32,
    NOTIFY_INVALID_HIT = 40,
};

inline const sockaddr* asConstAddr(const sockaddr_storage& s)
{
    return reinterpret_cast<const sockaddr*>(&s);
}

// The shared secret of the association's own key pair and the peer's public
// value, padded to the group's size, stored in the association. 0 or -1.
int bex_dh_secret(hip_assoc* assoc, int group_size, const char* caller);
// The first listed suite of the parameter the association offers; 0 (logged)
// when none.
int bex_choose_transform(const hip_assoc* assoc, const hip_param& param, bool esp);
// Logs an unknown parameter (and that a critical one drops the packet).
void bex_unknown_param(const hip_param& param);
// A NOTIFY to the association's peer; nothing without association.
void bex_notify(hipd_ctx* ctx, hip_assoc* assoc, int type, const uint8_t* data, int len);
// NOTIFY 1 naming the parameter type.
void bex_notify_type(hipd_ctx* ctx, hip_assoc* assoc, uint16_t param_type);
// True (logged) when the packet cannot hold a HIP header.
bool bex_short_packet(const char* caller, int len);
