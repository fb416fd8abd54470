#include "mgmt/m2c_entry.h"

#include "hip/hip_globals.h"

// No features exist yet, so there is nothing to build or initialise.
void m2c_init_features() {}

// Without a management client the thread only lives as long as the engine.
void* m2c_app_thread(void*)
{
    hipd_wait_for_stop();
    return nullptr;
}
