#pragma once

// The hip_conf a test hands to hipcfg_init. The plug-in remembers that
// configuration (hipcfg_setConf); when the test's object goes, the plug-in is
// sent back to the process's own HCNF, so that no later test, nor a repeat of
// this one, reads through a pointer to a stack frame that is gone.

#include "hip/hip_conf.h"
#include "hipcfg/hipcfg_identity.h"

namespace testsupport {

class PluginConf {
public:
    PluginConf() = default;
    ~PluginConf() { hipcfg_setConf(nullptr); }
    PluginConf(const PluginConf&) = delete;
    PluginConf& operator=(const PluginConf&) = delete;

    hip_conf conf {};
};

} // namespace testsupport
