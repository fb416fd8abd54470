#pragma once

// The engine's settings record HCNF: defaults, then "hip.conf" (key=value
// lines). Filled once on the main thread before any other engine thread runs
// and read directly by the engine and the datapath afterwards. The plug-in
// changes a few settings at run time: those are atomics, and the two transform
// lists are published and read together, whole.

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>

constexpr int SUITE_ID_MAX = 13; // entries of a transform list

// Transform suite ids in order of preference; the list ends at its first 0.
using hip_transform_list = std::array<uint16_t, SUITE_ID_MAX>;

// Both lists, as published together.
struct hip_transforms {
    hip_transform_list esp;
    hip_transform_list hip;
};

// The transform table's default row (AES256-CBC-SHA1 first), for both lists.
// A list that hip.conf leaves empty offers these at start, so a device whose
// server has not set its encryption yet still completes a base exchange.
constexpr const char* HIP_DEFAULT_SUITES = "7,8,1";

// "7,8,1" as a list: up to SUITE_ID_MAX decimal ids, the rest 0. For texts
// this program writes itself; hip.conf goes through read_conf_file.
hip_transform_list hip_suite_list(const char* text);

constexpr int HIP_CONF_PATH_MAX = 255; // with the terminator
constexpr int HIP_CONF_NAME_MAX = 256; // master_interface, with the terminator

constexpr uint16_t HIP_UDP_PORT_DEFAULT = 10500;
// Seconds an idle association lives (`ual`).
constexpr int HIP_UAL_DEFAULT = 600;

sockaddr_storage hip_lsi_prefix_default();

// The members start at their defaults, so the record holds them before any
// file is read.
struct hip_conf {
    int max_hits = 1024;
    int cookie_difficulty = 10;
    int cookie_lifetime = 39;
    int packet_timeout = 5;
    int max_retries = 5;
    int sa_lifetime = 900;
    int loc_lifetime = 1800;
    int send_hi_name = 1;
    uint8_t dh_group = 3;
    int dh_lifetime = 900;
    int r1_lifetime = 300;
    int failure_timeout = 25;
    int msl = 5;
    int ual = HIP_UAL_DEFAULT;
    // Not 0: a peer that restarted and lost its SAs answers our ESP with a
    // parameter problem after a second, and the tunnel starts over at once
    // instead of when an UPDATE times out.
    int icmp_timeout = 1;
    int unknown_spi_timeout = 180;
    // read and written through hip_conf_transforms / hip_conf_publish_transforms
    hip_transforms transforms {};
    int disable_notify = 0;
    int disable_udp = 0;
    int enable_broadcast = 0;
    int enable_xdp = 1;
    char master_interface[HIP_CONF_NAME_MAX] {}; // empty: none
    std::atomic<int> nodrik_heartbeat_time {0};
    int keep_alive_interval = 0;
    int relay_keep_alive_interval = 0;
    std::atomic<int> relay_probe_interval {0};
    int relay_handoff_interval = 0;
    int peer_autoconnect_interval = 0;
    int nodrik_allow_core_dump = 0;
    int sadb_save_interval = 10;
    int dp_watchdog_check_interval = 10;
    uint16_t udp_port = HIP_UDP_PORT_DEFAULT;
    uint16_t overlay_mtu = 65535;
    sockaddr_storage lsi_prefix = hip_lsi_prefix_default(); // 1.0.0.0
    char conf_filename[HIP_CONF_PATH_MAX] {}; // "-conf"; empty: the profile's hip.conf
    std::atomic<int> sa_stats_interval {0};
    std::atomic<int> sa_stats_window {300};
    int enable_test_reflector = 0;
};

extern hip_conf HCNF;

// Sets every setting back to its default (the transform lists empty). Only
// before other threads read the record.
void hip_conf_defaults(hip_conf* conf);

// 0 with the path of the settings file: the "-conf" path, else "hip.conf" in
// the HIP directory, else "hip.conf" in the working directory; -1 when none of
// them is a regular file.
int locate_conf_file(const hip_conf* conf, char* path, int size, const char* name);

// Reads the file into the record; 0 after reading, -1 when it cannot be opened.
int read_conf_file(hip_conf* conf, const char* path);

// Locates and reads the settings file, logging which one is used, or that the
// defaults apply; a transform list still empty then gets HIP_DEFAULT_SUITES
// (logged once at INFO). 0 when a file was read.
int hip_read_settings(hip_conf* conf);
// True once hip_read_settings has run (with a file or with the defaults).
bool hip_config_accepted();

// Both transform lists, copied out together.
hip_transforms hip_conf_transforms(const hip_conf* conf);
// Replaces both lists at once (the plug-in, when the server changes them).
void hip_conf_publish_transforms(hip_conf* conf, const hip_transforms& lists);

// The first byte of the LSI prefix, the first byte of every LSI.
uint8_t hip_lsi_prefix_byte(const hip_conf* conf);
// The whole prefix as the prefix tests see it: the address bytes a.b.c.d as
// a + (b << 8) + (c << 16) + (d << 24). Only a clean 8-bit prefix equals its
// first byte, so a prefix with other bits set matches no address.
uint32_t hip_lsi_prefix_value(const hip_conf* conf);
