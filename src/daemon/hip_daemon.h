#pragma once

// The life of the hip process: command line, single-instance lock, profile
// directory, ordered start-up of the engine, the datapath and the management
// side, and the ordered shutdown.

#include <pthread.h>

#include <cstdint>
#include <string>

#include "common/HipPidFile.h"
#include "hip/io_channel.h"

class threadmon;
struct bulk_queue;
struct hpconf;

constexpr int HIP_DEFAULT_PORT = 10500;
constexpr const char* HIP_PID_FILE = kHipPidFile;
constexpr const char* HIP_PROFILES_DIR = "/etc/qvr/profiles/";
constexpr const char* HIP_TAP_NAME = "hip0";

// What start-up hands to the datapath.
struct start_settings {
    int32_t cores; // "-nc", at least 1
    int32_t io_channels; // channel sets opened
    int32_t mt; // "-mt", kept for the pool budget rule
    int32_t pool_budget; // kilobytes
};

// Everything the command line sets outside the engine's own options.
struct start_options {
    start_settings settings;
    int port;
    int port_given; // "-p" was on the command line
    int use_evp;
    int daemon;
};

struct hip_threads {
    pthread_t** dp_threads; // owned handles, in the order started
    int dp_thread_count;
    pthread_t* hipd_thread;
    threadmon* monitor;
    // The queues between the threads and hipd's start record: freed once
    // every thread that uses them has been joined.
    bulk_queue** reader_worker;
    int reader_worker_count;
    bulk_queue** worker_writer;
    int worker_writer_count;
    hpconf* hipd_start;
};

// ---- Command line

enum hip_arg_check { HIP_ARGS_OK = 0, HIP_ARGS_VERSION = 1, HIP_ARGS_USAGE = 2 };
// The first scan: every argument must be one the daemon knows.
hip_arg_check hip_check_args(int argc, char** argv);
void print_usage();
// "hip v2.2.2 daemon" and the "Revision: " line.
void print_version();
// The second scan into options (preset to the defaults first). A "-wd" that
// cannot be entered prints its message and ends the process (status 0).
void read_start_options(int argc, char** argv, start_options* options);
// The UDP port of the engine's own sockets: the "-p" port when given, else
// the udp_port setting of hip.conf (what peers send to), else 10500.
int hip_socket_port(const start_options* options, int udp_port);

// ---- Lock and profile

// 1 locked (the pid written, the descriptor kept open), 4 another instance
// holds it, 3 other error.
int hip_acquirelock();
int hip_acquirelock_at(const char* path);
// Writes the current pid into the held pid file (after detaching, the
// process that holds the lock is a new one).
void hip_lock_update_pid();
// Deletes the pid file; returns 2.
int remove_pid_file();
// The active profile's directory, ending in "/": the one ".current" names when
// it holds a "hip.conf", else "default".
const char* get_profile_dir();
std::string profile_dir_under(const std::string& profiles);

// ---- Start-up steps

int get_linux_kernel_version();
int linux_kernel_version_from(const char* release, int* major, int* minor);
int check_device_ip_settings();
io_channel create_udp_socket(int family, int port, const char* name);
// The MTU hip0 gets for an overlay_mtu setting.
int tap_mtu_for(int overlay_mtu);
// Opens the N TAP queues into channels[0..N-1] and sets up hip0; 0, or -1
// with every queue closed again.
int init_tap_device(io_channel* channels, int n, int mtu);
void close_io_channels(io_channel* channels, int count);

// ---- Threads

void start_hip_threads(const start_settings* settings, io_channel* channels, int count, int use_evp);
void stop_hip_threads();
void start_dataplane_threads(const start_settings* settings, hip_threads* threads, io_channel* channels, int count,
                             int use_evp);

// ---- The whole life

// Returns after an orderly stop; exits otherwise.
void init_hip(int argc, char** argv);
void hip_deinit();
