/*
 * Checks that each signal handler only records its signal in hip_signal_bits, and that
 * hip_handle_signals later acts on it: it moves the process-wide g_state and clears the bits. It
 * also checks two other things. Crypto start-up refuses a generator that reports no seed, and the
 * lock callback releases the read locks it takes. start_thread names its thread and pins it to the
 * one CPU in its mask, or ends the process with 101 when that CPU is unusable.
 */
#include "hip/hip_signals.h"

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "hip/hip_crypto.h"
#include "hip/hip_globals.h"
#include "hip/hip_thread.h"
#include "support/ChildProcess.h"
#include "support/NkLogRecorder.h"

namespace {

class HipSignals : public ::testing::Test {
protected:
    void SetUp() override
    {
        // g_state is shared by the whole process, so each test puts it back before installing the
        // handlers.
        set_g_state(-1);
        set_g_state(0);
        hip_signal_bits.store(0);
        init_signal_handlers(0);
    }
    void TearDown() override
    {
        // Restores default dispositions, so a later raise is not caught by a handler whose state
        // was torn down.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        signal(SIGUSR1, SIG_DFL);
        set_g_state(-1);
    }
    testsupport::NkLogRecorder log;
};

TEST_F(HipSignals, TermStopsWithState1)
{
    raise(SIGTERM);
    EXPECT_EQ(get_g_state(), 0) << "a handler only records the signal";
    hip_handle_signals();
    EXPECT_EQ(get_g_state(), 1);
    EXPECT_FALSE(hipd_is_running());
    EXPECT_TRUE(log.has("INFO executing handler for SIGTERM, signals=8000"));
    EXPECT_EQ(hip_signal_bits.load(), 0u);
}

TEST_F(HipSignals, TermAfterHupIsSuppressedAndTheStateStays2)
{
    // A hangup handled alone leaves g_state at 2.
    raise(SIGHUP);
    hip_handle_signals();
    EXPECT_EQ(get_g_state(), 2);
    // A stop asked for while g_state is 2 is refused, and logged as a suppressed recursive exit.
    raise(SIGTERM);
    hip_handle_signals();
    EXPECT_EQ(get_g_state(), 2);
    EXPECT_TRUE(log.has("ERROR recursive hip_exit suppressed, g_state=2"));
}

TEST_F(HipSignals, TermAndHupTogetherStopWithState1)
{
    raise(SIGHUP);
    // With both signals pending in one pass, the stop wins and g_state becomes 1.
    raise(SIGINT);
    hip_handle_signals();
    EXPECT_EQ(get_g_state(), 1);
    EXPECT_EQ(hip_signal_bits.load(), 0u);
}

TEST_F(HipSignals, Usr1RecordsItsTime)
{
    hip_sigusr1_time.store(0);
    raise(SIGUSR1);
    EXPECT_GT(hip_sigusr1_time.load(), 0);
    EXPECT_EQ(get_g_state(), 0);
}

TEST(HipCrypto, UnseededGeneratorFailsStartUp)
{
    // Runs in a child so a failed start-up cannot disturb this process. The exit code is 0 only if
    // init fails with -1 and leaves no lock behind.
    testsupport::ChildResult r = testsupport::runInChild(
        [] { _exit(init_crypto_checked(1, [] { return 0; }) == -1 && hip_crypto_lock == nullptr ? 0 : 1); });
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "*** Failed to seed PRNG with enough data!\n");

    ASSERT_EQ(init_crypto(1), 0);
    ASSERT_NE(hip_crypto_lock, nullptr);
    // Two takes, then two releases, through the callback. trywrlock then succeeds only if no read
    // lock is left.
    crypto_lock_callback(1 | 4, 0, __FILE__, __LINE__);
    crypto_lock_callback(1 | 4, 0, __FILE__, __LINE__);
    crypto_lock_callback(0, 0, __FILE__, __LINE__);
    crypto_lock_callback(0, 0, __FILE__, __LINE__);
    EXPECT_EQ(pthread_rwlock_trywrlock(hip_crypto_lock), 0) << "read locks were all released";
    pthread_rwlock_unlock(hip_crypto_lock);
    deinit_crypto();
    EXPECT_EQ(hip_crypto_lock, nullptr);
}

void* reportSelf(void* out)
{
    auto* result = static_cast<std::pair<std::string, cpu_set_t>*>(out);
    // Linux thread names hold 15 characters plus the terminating NUL, so the requested name comes
    // back cut to "a long datapath".
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    result->first = name;
    pthread_getaffinity_np(pthread_self(), sizeof result->second, &result->second);
    return nullptr;
}

TEST(HipThread, NamedAndPinnedToTheMask)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed))
        ++cpu;
    // The mask start_thread takes is 64 bits wide, so the CPU must lie below 64.
    ASSERT_LT(cpu, 64);

    std::pair<std::string, cpu_set_t> seen;
    pthread_t* handle = start_thread(uint64_t {1} << cpu, "a long datapath thread name", nullptr, reportSelf, &seen);
    ASSERT_NE(handle, nullptr);
    pthread_join(*handle, nullptr);
    free(handle);
    EXPECT_EQ(seen.first, "a long datapath");
    EXPECT_EQ(CPU_COUNT(&seen.second), 1);
    EXPECT_TRUE(CPU_ISSET(cpu, &seen.second));
}

TEST(HipThread, UnusableCpuEndsTheProcessWith101)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    // Looks downward from CPU 63 for one this process may not run on.
    int cpu = 63;
    while (cpu >= 0 && CPU_ISSET(cpu, &allowed))
        --cpu;
    if (cpu < 0)
        GTEST_SKIP() << "every CPU is usable";
    std::pair<std::string, cpu_set_t> seen;
    EXPECT_EXIT(start_thread(uint64_t {1} << cpu, "pinned", nullptr, reportSelf, &seen), ::testing::ExitedWithCode(101),
                "");
}

} // namespace
