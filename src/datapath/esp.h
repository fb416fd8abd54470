#pragma once

// ESP of the datapath: one frame into one ESP packet for an outgoing security
// association, one ESP packet back into the frame for an incoming one, with
// the anti-replay window, optional zlib compression and the counters.
//
// The ESP packet as carried in the UDP payload:
//
//   0               4               8
//   +---------------+---------------+------------------+-------------------------+
//   | SPI           | sequence (lo) | IV (0, 12 or 16) | ciphertext of            |
//   +---------------+---------------+------------------+ payload | padding | pad  |
//   | [GCM: 16-byte tag] [HMAC transforms: 12-byte ICV] | length | next header 0  |
//   +---------------------------------------------------+-------------------------+
//
// Padding is 1..B bytes 1, 2, 3, ... so that payload + padding + 2 is a
// multiple of B: 16 for AES-CBC, 12 for AES-GCM, 4 for NULL. The ICV is the
// first 12 bytes of the HMAC over everything before it (also for SHA-256).
// GCM's nonce is the key's 4-byte salt and the packet's 12-byte IV, its
// additional data the first 20 bytes (SPI, sequence, IV). Only the low 32
// bits of the 64-bit sequence number travel; the receiver infers the high half.
//
// The caller holds the entry's write lock: it serialises the sequence number,
// the window, the GCM IV counter and the cipher and MAC contexts, which the
// entry keeps so that no packet allocates (the compressing transforms excepted:
// zlib allocates its stream state).

#include <cstdint>

struct hip_sadb_entry;
struct pkt_buf;

// Bytes of headroom in front of a decrypted frame, free for the caller.
constexpr int ESP_PLAINTEXT_OFFSET = 14;
// SPI and sequence number.
constexpr int ESP_HEADER_LEN = 8;
constexpr int ESP_ICV_LEN = 12;
constexpr int ESP_GCM_TAG_LEN = 16;
constexpr int ESP_GCM_IV_LEN = 12;
constexpr int ESP_CBC_IV_LEN = 16;
// Sequence numbers the anti-replay bitmap holds, and the words it has.
constexpr int ESP_REPLAY_WORDS = 16;
constexpr int ESP_REPLAY_WINDOW = ESP_REPLAY_WORDS * 64;
// Oldest accepted sequence number behind the highest one.
constexpr uint32_t ESP_REPLAY_BACK = 959;
// Failed authentications of an incoming SA that has passed no packet after
// which hipd is asked to rekey: a few, so a lost race at a key change does
// not count.
constexpr uint32_t ESP_FRESH_AUTH_FAILURES = 8;
// Most bytes padding, pad length, next header, IV, tag and ICV add to a frame.
constexpr int ESP_MAX_OVERHEAD = ESP_HEADER_LEN + ESP_CBC_IV_LEN + 16 + ESP_GCM_TAG_LEN + ESP_ICV_LEN;

// Encrypts len bytes of plaintext at in into the ESP packet at out. The
// plaintext needs in_room bytes from in (the padding is appended behind it);
// out has out_room bytes. 0 with the packet's size in *outlen, or -1 (the
// sequence number stays advanced once it was written).
int hip_esp_encrypt(uint8_t* in, int len, uint8_t* out, int* outlen, hip_sadb_entry* entry, int use_evp, int in_room,
                    int out_room);

// Decrypts the ESP packet of len bytes at in (from the SPI) into out, which
// has out_room bytes. 0 with the frame at out + *offset (always 14) and its
// size in *outlen, or -1; a refused packet never moves the window.
int hip_esp_decrypt(const uint8_t* in, int len, uint8_t* out, int* offset, int* outlen, hip_sadb_entry* entry,
                    int use_evp, int out_room);

// The frame in `in` as an ESP packet in `out`, addressed from the entry, and
// counted. 0; -4 without entry; -1 (counted in packets_dropped).
int esp_encrypt_pkt(pkt_buf* in, pkt_buf* out, hip_sadb_entry* entry, int64_t now, int use_evp);

// The ESP packet in `in` decrypted into `out` (its frame 14 bytes behind the
// old offset). Every datagram that reaches the entry is counted. 0; 2 for a
// relay entry, whose packet is copied unchanged and addressed for
// forwarding; -1 (counted in packets_dropped).
int esp_decrypt_pkt(pkt_buf* in, pkt_buf* out, hip_sadb_entry* entry, int64_t now, int use_evp);
