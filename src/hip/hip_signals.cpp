/*
 * Signal handlers here only set bits in hip_signal_bits or stamp hip_sigusr1_time. The hipd loop
 * later calls hip_handle_signals, which clears the stop and SIGHUP bits and moves g_state.
 * catch_signals_at_start and init_signal_handlers install the same four handlers; only the second
 * one logs. The dataplane and sleep-mode flags are atomics that any thread may set or read, and
 * sleep mode is also mirrored to the bridge.
 */
#include "hip/hip_signals.h"

#include <csignal>
#include <cstring>

#include "device/nk_bridge.h"
#include "hip/hip_globals.h"

std::atomic<unsigned> hip_signal_bits {0};
std::atomic<int64_t> hip_sigusr1_time {0};

namespace {

std::atomic<int> dataplaneFlag {0};
std::atomic<int> sleepModeFlag {0};

static_assert(std::atomic<unsigned>::is_always_lock_free, "signal handlers need a lock-free bit set");

void recordSignal(int signal)
{
    // Only signals 0 to 31 fit in the 32-bit set; a higher number is dropped rather than shifted
    // out of range.
    if (signal >= 0 && signal < 32)
        hip_signal_bits.fetch_or(1u << signal);
}

void recordUsr1(int)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Converts to microseconds as seconds times 1000000 plus nanoseconds over 1000; for example 5
    // s and 2500000 ns give 5002500.
    hip_sigusr1_time.store(int64_t {now.tv_sec} * 1000000 + now.tv_nsec / 1000);
}

void install(int signal, void (*handler)(int))
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Restarted calls keep threads that do not poll the bits undisturbed.
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

// This set includes SIGHUP, unlike the stop set in hip_handle_signals, so a SIGHUP also ends a
// wait during start through hip_stop_signal_pending.
constexpr unsigned kStopBits = (1u << SIGINT) | (1u << SIGTERM) | (1u << SIGHUP);

bool takeBits(unsigned bits)
{
    // fetch_and clears only the given bits in one atomic step and reports whether any of them was
    // set, so other bits recorded at the same moment stay pending.
    return (hip_signal_bits.fetch_and(~bits) & bits) != 0;
}

void installAll()
{
    install(SIGINT, recordSignal);
    install(SIGTERM, recordSignal);
    install(SIGHUP, recordSignal);
    install(SIGUSR1, recordUsr1);
}

} // namespace

void catch_signals_at_start()
{
    installAll();
}

bool hip_stop_signal_pending()
{
    return (hip_signal_bits.load() & kStopBits) != 0;
}

void init_signal_handlers(int)
{
    installAll();
    nk_clog(BasicLog::INFO, "Signal handlers installed\n");
}

void hip_handle_signals()
{
    unsigned pending = hip_signal_bits.load();
    unsigned stop = (1u << SIGINT) | (1u << SIGTERM);
    if ((pending & stop) != 0) {
        nk_clog(BasicLog::INFO, "executing handler for SIGTERM, signals=%x\n", pending);
        takeBits(stop);
        // A second SIGINT or SIGTERM during a stop is consumed and ignored; returning here also
        // skips the SIGHUP check until the next pass.
        if (get_g_state() != 0) {
            nk_clog(BasicLog::ERROR, "recursive hip_exit suppressed, g_state=%d\n", get_g_state());
            return;
        }
        set_g_state(1);
    }
    pending = hip_signal_bits.load();
    if ((pending & (1u << SIGHUP)) != 0) {
        nk_clog(BasicLog::INFO, "executing handler for SIGHUP, signals=%x\n", pending);
        takeBits(1u << SIGHUP);
        // SIGHUP is always consumed, but it changes g_state only from 0; during a stop it is
        // simply dropped.
        if (get_g_state() == 0)
            set_g_state(2);
    }
}

void dataplane_on()
{
    dataplaneFlag.store(1);
    nk_clog(BasicLog::INFO, "dataplane is on\n");
}

void dataplane_off()
{
    dataplaneFlag.store(0);
    nk_clog(BasicLog::INFO, "dataplane state is off, threads will stop soon\n");
}

bool is_dataplane_on()
{
    return dataplaneFlag.load() != 0;
}

void set_sleep_mode()
{
    sleepModeFlag.store(1);
    nk_set_sleep_mode();
    nk_clog(BasicLog::INFO, "sleep mode is on\n");
}

void clear_sleep_mode()
{
    sleepModeFlag.store(0);
    nk_clear_sleep_mode();
    nk_clog(BasicLog::INFO, "sleep mode is off\n");
}

bool is_sleep_mode()
{
    return sleepModeFlag.load() != 0;
}
