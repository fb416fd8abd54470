/*
 * Prepares OpenSSL: seeds its random generator from the kernel when it reports too little, creates
 * one read-write lock published through hip_crypto_lock, and optionally loads all ciphers and
 * digests. crypto_lock_callback maps lock requests onto that lock, and it does nothing until init
 * has run or after deinit_crypto.
 */
#include "hip/hip_crypto.h"

#include <sys/random.h>

#include <cstdio>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/BasicLog.h"

pthread_rwlock_t* hip_crypto_lock = nullptr;

namespace {

// Kernel randomness only: a clock or a pid is no seed for keys.
void seedFromKernel()
{
    unsigned char seed[48];
    size_t filled = 0;
    while (filled < sizeof seed) {
        // getrandom may return fewer bytes than asked, so it is called until 48 bytes are filled.
        // An error or 0 stops the loop, and the bytes filled so far are still added, credited one
        // for one.
        ssize_t n = getrandom(seed + filled, sizeof seed - filled, 0);
        if (n <= 0)
            break;
        filled += static_cast<size_t>(n);
    }
    if (filled > 0)
        RAND_add(seed, static_cast<int>(filled), static_cast<double>(filled));
    OPENSSL_cleanse(seed, sizeof seed);
}

} // namespace

int init_crypto_checked(int use_evp, hip_rand_status_fn rand_status)
{
    // init_crypto passes RAND_status as the check.
    if (rand_status() != 1)
        seedFromKernel();
    if (rand_status() != 1) {
        fprintf(stderr, "*** Failed to seed PRNG with enough data!\n");
        return -1;
    }
    if (hip_crypto_lock == nullptr) {
        auto* lock = static_cast<pthread_rwlock_t*>(OPENSSL_malloc(sizeof(pthread_rwlock_t)));
        if (lock == nullptr) {
            fprintf(stderr, "*** Error with OPENSSL_malloc() in init_crypto()!\n");
            return 0;
        }
        pthread_rwlock_init(lock, nullptr);
        hip_crypto_lock = lock;
    }
    if (use_evp)
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    return 0;
}

int init_crypto(int use_evp)
{
    return init_crypto_checked(use_evp, RAND_status);
}

void deinit_crypto()
{
    if (hip_crypto_lock == nullptr)
        return;
    pthread_rwlock_destroy(hip_crypto_lock);
    OPENSSL_free(hip_crypto_lock);
    hip_crypto_lock = nullptr;
}

void crypto_lock_callback(int mode, int n, const char*, int)
{
    // Only lock number 0 is served.
    if (hip_crypto_lock == nullptr || n != 0)
        return;
    // A mode without bit 1 unlocks; with bit 1, bit 4 selects a read lock, otherwise a write lock
    // is taken.
    if ((mode & 1) == 0)
        pthread_rwlock_unlock(hip_crypto_lock);
    else if ((mode & 4) != 0)
        pthread_rwlock_rdlock(hip_crypto_lock);
    else
        pthread_rwlock_wrlock(hip_crypto_lock);
}
