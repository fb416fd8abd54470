#pragma once

// The plug-in's side of the engine's plug-in table (hip/hip_cfg.h), installed
// once at start-up before the engine loads its configuration.

#include "hip/hip_cfg.h"

// The table with the plug-in's implementations (the policy check has its own,
// policy/engine_services.h).
hipcfg_ops hipcfg_engine_services();
// hipcfg_install(hipcfg_engine_services()).
void hipcfg_install_engine_services();
