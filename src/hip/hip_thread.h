#pragma once

// Named threads of the daemon, optionally pinned to CPUs.

#include <pthread.h>

#include <cstdint>

// Starts entry(arg) as a thread of that name; a non-zero mask (bit i: CPU i)
// pins it to those CPUs and checks that the kernel took exactly them. Returns
// the handle, owned by the caller (free after the join). A thread that cannot
// be created or pinned ends the process (101): the datapath does not run
// with a thread missing or misplaced.
pthread_t* start_thread(uint64_t mask, const char* name, const pthread_attr_t* attr, void* (*entry)(void*), void* arg);
// 0, or the error of the system call (names are cut to 15 characters).
int set_thread_name(pthread_t thread, const char* name);
