/*
 * Creates the daemon's threads through startPlaced, which blocks on a semaphore until start_thread
 * has named the new thread and, for a non-zero mask, pinned it. Only then does entry run. Pinning
 * is verified by reading the affinity back, and any allocation, creation or pinning failure ends
 * the process through terminate_process. The new thread frees the Start record; the pthread_t
 * handle belongs to the caller.
 */
#include "hip/hip_thread.h"

#include <sched.h>
#include <semaphore.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/ExitReason.h"
#include "device/nk_bridge.h"

namespace {

constexpr int kCpuSetSize = 1024;

[[noreturn]] void fail()
{
    terminate_process(&EXIT_FATAL_ERROR);
}

// Holds a new thread until it is named and placed, so a pinned thread never
// runs a single packet on another CPU.
struct Start {
    void* (*entry)(void*);
    void* arg;
    sem_t placed;
};

void* startPlaced(void* raw)
{
    auto* start = static_cast<Start*>(raw);
    // Retries on any failed wait, such as an interruption by a signal, so entry never runs before
    // the post.
    while (sem_wait(&start->placed) != 0) {}
    // entry and arg are copied out before the record is destroyed and freed, since start is gone
    // after this.
    void* (*entry)(void*) = start->entry;
    void* arg = start->arg;
    sem_destroy(&start->placed);
    free(start);
    return entry(arg);
}

void pin(pthread_t thread, uint64_t mask, const char* name)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Only CPUs 0 to 63 can be requested; mask bit i selects CPU i, so 0x5 gives CPUs 0 and 2.
    for (int cpu = 0; cpu < 64; ++cpu)
        if ((mask & (uint64_t {1} << cpu)) != 0)
            CPU_SET(cpu, &set);
    int rc = pthread_setaffinity_np(thread, sizeof set, &set);
    if (rc != 0) {
        nk_clog(BasicLog::WARNING, "%s: pthread_setaffinity_np() failed, errno=%d (%s)\n", "start_thread", rc,
                strerror(rc));
        fprintf(stderr, "Failed to pin %s thread to CPU, aborting\n", name);
        fail();
    }
    CPU_ZERO(&set);
    rc = pthread_getaffinity_np(thread, sizeof set, &set);
    if (rc != 0) {
        nk_clog(BasicLog::WARNING, "%s: pthread_getaffinity_np() failed, errno=%d (%s)\n", "start_thread", rc,
                strerror(rc));
        fail();
    }
    uint64_t actual = 0;
    for (int cpu = 0; cpu < 64; ++cpu)
        if (CPU_ISSET(cpu, &set))
            actual |= uint64_t {1} << cpu;
    // The read-back must match exactly: requesting 0x5 and getting back 0x1 ends the process.
    if (actual != mask) {
        fprintf(stderr, "Failed to set CPU affinity for thread %s: requested mask 0x%lx, actual mask 0x%lx\n", name,
                static_cast<unsigned long>(mask), static_cast<unsigned long>(actual));
        fail();
    }
    // A mask cannot name CPUs above 63, so any of them set among the first 1024 is a mismatch.
    for (unsigned cpu = 64; cpu < kCpuSetSize; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            fprintf(stderr, "Failed to set CPU affinity for thread %s: cpu_core %u is set\n", name, cpu);
            fail();
        }
    }
}

} // namespace

int set_thread_name(pthread_t thread, const char* name)
{
    char shortName[16];
    // snprintf cuts the name to 15 characters plus the terminator, the limit pthread_setname_np
    // accepts on Linux.
    snprintf(shortName, sizeof shortName, "%s", name);
    return pthread_setname_np(thread, shortName);
}

pthread_t* start_thread(uint64_t mask, const char* name, const pthread_attr_t* attr, void* (*entry)(void*), void* arg)
{
    auto* handle = static_cast<pthread_t*>(malloc(sizeof(pthread_t)));
    auto* start = static_cast<Start*>(malloc(sizeof(Start)));
    if (handle == nullptr || start == nullptr) {
        nk_clog(BasicLog::ERROR, "%s: malloc() error: %s\n", "start_thread", strerror(errno));
        fail();
    }
    start->entry = entry;
    start->arg = arg;
    sem_init(&start->placed, 0, 0);
    int rc = pthread_create(handle, attr, startPlaced, start);
    if (rc != 0) {
        nk_clog(BasicLog::WARNING, "%s: pthread_create() failed, errno=%d (%s)\n", "start_thread", rc, strerror(rc));
        printf("Failed to create a thread for %s, aborting\n", name);
        fflush(stdout);
        fail();
    }
    if (set_thread_name(*handle, name) != 0)
        nk_clog(BasicLog::WARNING, "Unable to set thread name (%s)\n", name);
    if (mask != 0)
        pin(*handle, mask, name);
    // Releases the new thread only after naming and pinning are done.
    sem_post(&start->placed);
    return handle;
}
