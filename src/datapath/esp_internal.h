#pragma once

// What the ESP files share: the transform's shape and the per-entry crypto
// contexts.

#include <cstddef>
#include <cstdint>

#include "common/LogRateLimiter.h"

struct hip_sadb_entry;
struct pkt_buf;

// The layout a transform gives an ESP packet; block 0 for an unsupported e_type.
struct esp_shape {
    int block; // padding granularity
    int iv_len;
    int tag_len; // GCM's tag
    int icv_len; // the HMAC's truncated value
    bool gcm;
    bool compress;
};

esp_shape esp_shape_of(const hip_sadb_entry* entry);

// The entry's key is long enough for its AES transform (CBC 16 or 32 bytes,
// GCM 32 bytes and the 4-byte salt).
bool esp_aes_key_usable(const hip_sadb_entry* entry);

// The first 12 bytes of the entry's HMAC over data into icv. 0, or -1 when the
// keys are missing or the MAC fails (logged).
int esp_compute_icv(hip_sadb_entry* entry, const uint8_t* data, size_t len, uint8_t* icv);

// Readies the entry's EVP context for one packet in the direction with the IV
// (CBC) or the 16-byte nonce (GCM); the key is scheduled only on the first
// packet of a direction, so a packet allocates nothing. 0, or -1 with the
// caller's init message logged.
int esp_cipher_begin(hip_sadb_entry* entry, bool encrypt, const uint8_t* iv);

// The low-level variants (use-EVP off). CBC over len bytes with the IV; GCM
// with the nonce and the 20 bytes of additional data, producing (encrypt) or
// checking (decrypt) the tag. 0 or -1; caller names the function in messages.
int esp_lowlevel_cbc(hip_sadb_entry* entry, const uint8_t* in, int len, uint8_t* out, const uint8_t* iv, bool encrypt,
                     const char* caller);
int esp_lowlevel_gcm(hip_sadb_entry* entry, const uint8_t* aad, const uint8_t* in, int len, uint8_t* out,
                     const uint8_t* nonce, uint8_t* tag, bool encrypt, const char* caller);

// The wrappers' shared steps: the packet's kind, interface and port groups
// carried from input to output, and the output addressed from the entry.
void esp_copy_meta(const pkt_buf* in, pkt_buf* out);
void esp_address_from_entry(pkt_buf* out, const hip_sadb_entry* entry);

// Received ESP that fails its checks (replay window, length, ICV, GCM tag)
// can come from anyone who knows an SPI: its warnings are counted per kind
// and SA, a line every few seconds at most.
LogRateLimiter::Line esp_in_log_line(const char* kind, const hip_sadb_entry* entry);
