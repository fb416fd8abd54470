// ESP on one core: one frame encrypted and the packet decrypted again per
// iteration, for AES-256-CBC with HMAC-SHA256 (suite 9) and AES-256-GCM
// (suite 11) at 64, 512 and 1400 bytes; bytes/s count the frame once. Beside
// it the bare EVP cipher (encrypt and decrypt, one context, no ESP) at the
// same sizes, the ceiling ESP is measured against.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "datapath/esp.h"
#include "datapath/pktbuf.h"
#include "datapath/sadb.h"
#include "../tests/support/EspTestEntry.h"

namespace {

void BM_EspEncryptDecrypt(benchmark::State& state)
{
    const int suite = static_cast<int>(state.range(0));
    const int len = static_cast<int>(state.range(1));
    testsupport::EspTestEntry out(suite, 0x1000, SADB_ENTRY_DIR_OUT);
    testsupport::EspTestEntry in(suite, 0x1000, SADB_ENTRY_DIR_IN);
    std::vector<uint8_t> frame(BUFF_LEN, 0x5a), packet(BUFF_LEN), plain(BUFF_LEN);
    for (auto _ : state) {
        int n = 0, offset = 0, plain_len = 0;
        if (hip_esp_encrypt(frame.data(), len, packet.data(), &n, out.get(), 1, BUFF_LEN, BUFF_LEN) != 0 ||
            hip_esp_decrypt(packet.data(), n, plain.data(), &offset, &plain_len, in.get(), 1, BUFF_LEN) != 0) {
            state.SkipWithError("ESP failed");
            break;
        }
        benchmark::DoNotOptimize(plain_len);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}
BENCHMARK(BM_EspEncryptDecrypt)->ArgsProduct({{9, 11}, {64, 512, 1400}});

void BM_BareCipher(benchmark::State& state)
{
    const bool gcm = state.range(0) == 11;
    const int len = static_cast<int>(state.range(1));
    const EVP_CIPHER* cipher = gcm ? EVP_aes_256_gcm() : EVP_aes_256_cbc();
    uint8_t key[32] = {1}, iv[16] = {2}, tag[16];
    std::vector<uint8_t> a(len + 32, 0x5a), b(len + 32), c(len + 32);
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(enc, cipher, nullptr, key, iv);
    EVP_DecryptInit_ex(dec, cipher, nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(enc, 0);
    EVP_CIPHER_CTX_set_padding(dec, 0);
    const int blocks = len / 16 * 16;
    for (auto _ : state) {
        int n = 0;
        EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(enc, b.data(), &n, a.data(), blocks);
        EVP_EncryptFinal_ex(enc, b.data() + n, &n);
        if (gcm)
            EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag);
        EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
        if (gcm)
            EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag);
        EVP_DecryptUpdate(dec, c.data(), &n, b.data(), blocks);
        EVP_DecryptFinal_ex(dec, c.data() + n, &n);
        benchmark::DoNotOptimize(c.data());
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}
BENCHMARK(BM_BareCipher)->ArgsProduct({{9, 11}, {64, 512, 1400}});

} // namespace
