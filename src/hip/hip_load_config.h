#pragma once

// Start-up of the engine's configuration: options, "hip.conf", the plug-in,
// the own identity and the association table.

#include "hip/hip_cfg.h"

constexpr const char* HIPD_VERSION = "2.2.2";

// Reads the engine's options from the command line (an unknown one prints
// the usage and ends the process with status 0), the settings file, starts
// the plug-in with the callbacks, takes the own identity and allocates the
// association table. 1 on success, 0 on failure, HIP_LOAD_STOPPED when a
// stop signal ended the plug-in's wait for the device certificate (the
// signal is still recorded; no identity or table was set up).
constexpr int HIP_LOAD_STOPPED = 2;
int hip_load_config(int argc, char** argv, const hipcfg_callbacks* callbacks);
