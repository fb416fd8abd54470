#pragma once

// The engine's callbacks for a plug-in that a test starts without an engine:
// the engine counts as running, and close requests are dropped.

#include "hip/hip_cfg.h"

namespace testsupport {

inline bool engineRunning()
{
    return true;
}

inline void ignoreClose(void*, const hip_hit&) {}

inline const hipcfg_callbacks kQuietCallbacks = {nullptr, engineRunning, ignoreClose};

} // namespace testsupport
