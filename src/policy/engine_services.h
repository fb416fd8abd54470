#pragma once

// The policy library's side of the engine's policy table (hip/hip_cfg.h):
// the per-frame check the datapath threads call. Installed once at start-up,
// before the datapath threads run.

#include "hip/hip_cfg.h"

hipcfg_policy_ops policy_engine_services();
// hipcfg_policy_install(policy_engine_services()).
void policy_install_engine_services();
