#pragma once

// Keying material of an association: the KEYMAT derived from the
// Diffie-Hellman secret, the eight key slots drawn from it, and the transform
// suite table (key and IV lengths, ESP algorithm numbers) shared by HIP and
// ESP.
//
// Slots, in this order: 0 HIP encryption and 1 HIP integrity sent by the
// greater HIT, 2 and 3 the same sent by the lesser HIT, 4 ESP encryption and
// 5 ESP authentication sent by the greater HIT, 6 and 7 sent by the lesser.

#include <cstdint>

struct hip_assoc;

// Bytes compute_keymat fills (57 SHA-1 blocks); keys are drawn only from
// these, never from the zeroed tail of the storage.
constexpr int KEYMAT_FILLED = 1140;

// Suite ids 1..12, the same for HIP_TRANSFORM and ESP_TRANSFORM.
enum hip_suite : uint16_t {
    SUITE_AES128_CBC_SHA1 = 1,
    SUITE_NULL_SHA1 = 5,
    SUITE_AES256_CBC_SHA1 = 7,
    SUITE_AES256_CBC_SHA1_COMP = 8,
    SUITE_AES256_CBC_SHA256 = 9,
    SUITE_AES256_CBC_SHA256_COMP = 10,
    SUITE_AES256_GCM = 11,
    SUITE_AES256_GCM_COMP = 12,
};

// ESP algorithm numbers the datapath interprets.
constexpr int ESP_E_NULL = 11;
constexpr int ESP_E_AES_CBC = 12;
constexpr int ESP_E_AES_CBC_COMP = 13;
constexpr int ESP_E_AES_GCM = 20;
constexpr int ESP_E_AES_GCM_COMP = 21;
constexpr int ESP_A_HMAC_SHA1 = 3;
constexpr int ESP_A_HMAC_SHA256 = 5;
constexpr int ESP_A_NONE = 251;

// The table's columns; 0 for ids outside 1..12 and the unsupported ids.
int enc_key_length(int suite);
int enc_iv_length(int suite);
int auth_key_length(int suite);
int transform_e_type(int suite);
int transform_a_type(int suite);
// KEYMAT bytes that draw_keys takes for one set of four keys of the suite.
int key_set_length(int suite);

// Which half of the slots draw_keys fills.
enum hip_key_set { HIP_KEYS = 0, ESP_KEYS = 1 };

// Kinds for assoc_key, each a pair of slots.
enum hip_key_kind { KEY_HIP_ENC = 0, KEY_HIP_INT = 1, KEY_ESP_ENC = 2, KEY_ESP_AUTH = 3 };

// Keeps secret (malloc'ed, ownership passes) as the association's shared
// secret of len bytes, clearing and freeing the previous one; -1 for none.
int set_secret_key(uint8_t* secret, int len, hip_assoc* assoc);

// KEYMAT = K1 | ... | K57 into the association's keymat, where
//   K1 = SHA-1(S | H1 | H2 | I | J | 0x01),  Kn = SHA-1(S | K(n-1) | n),
// S the shared secret, H1 the lesser and H2 the greater HIT (so both ends get
// the same bytes), I and J the puzzle's and the solution's 8 bytes as
// carried. 0, or -1 without association, identities or secret.
int compute_keymat(hip_assoc* assoc);

// The KEYMAT, then the four HIP keys from index 0 for hip_transform, all
// slots cleared first; keymat_index ends after the HIP keys. 0 or -1.
int compute_keys(hip_assoc* assoc);

// Draws the HIP (slots 0-3, hip_transform) or ESP (slots 4-7, esp_transform)
// keys from start on, clearing that half first. The index after the last
// key, also stored in keymat_index; -1 when a key would reach past the filled
// KEYMAT (the keys drawn before stay, keymat_index does not change).
int draw_keys(hip_assoc* assoc, hip_key_set which, int start);

// The key bytes of that kind for packets received (incoming) or sent.
uint8_t* assoc_key(hip_assoc* assoc, hip_key_kind kind, bool incoming);
