#pragma once

// Process-wide OpenSSL set-up of the daemon.

#include <pthread.h>

// The process's OpenSSL lock, for library callers; null until init_crypto.
extern pthread_rwlock_t* hip_crypto_lock;

using hip_rand_status_fn = int (*)();

// Seeds the generator from the kernel when OpenSSL says it is not seeded,
// creates the lock and, with use_evp, loads the cipher and digest tables.
// -1 when the generator is still not seeded: keys and puzzles drawn from it
// would be guessable, so start-up must not go on.
int init_crypto(int use_evp);
// init_crypto with the generator's status read through rand_status.
int init_crypto_checked(int use_evp, hip_rand_status_fn rand_status);
// Destroys and frees the lock.
void deinit_crypto();
// OpenSSL-style locking callback over the process lock (n must be 0): mode bit
// 1 takes it, as a read lock when bit 4 is set, else as a write lock; without
// bit 1 it releases it.
void crypto_lock_callback(int mode, int n, const char* file, int line);
