#pragma once

// Entry points of modules that are not written yet, with the least behaviour
// that lets the daemon start, idle and stop: the hipd thread only turns
// signals into the run state. Each goes when its module lands.

#include "hip/io_channel.h"

// The hipd thread; arg is the hpconf.
void* hipd_main(void* arg);

// Waits for the own LSI for the packet paths.
void pkt_path_init_lsi();

#include "hip/hip_types.h"

// The plug-in's callbacks into the engine: nothing to change while there are
// no associations.
void hip_cb_set_uauth(const hip_hit& peer, int allowed);
void hip_cb_close_hit(void* ctx, const hip_hit& peer);
