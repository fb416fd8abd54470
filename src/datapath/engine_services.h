#pragma once

// The datapath's side of the engine's service table (hip/hip_datapath.h):
// hipd's output through the first writer queue and the SADB operations the
// engine uses. Installed once at start-up, before the hipd thread starts.

#include "hip/hip_datapath.h"

// The table with the datapath's implementations.
hip_datapath_ops datapath_engine_services();
// hip_datapath_install(datapath_engine_services()).
void datapath_install_engine_services();
