#pragma once

// One of the device layer's directories (QVR_STATE_DIR, QVR_CONFIG_DIR, QVR_RUN_DIR)
// pointed at a temporary one while the object lives.

#include <stdlib.h>

#include <string>

#include "device/DeviceUtils.h"
#include "support/TempDir.h"

namespace testsupport {

// Points one of the device layer's directories at a temporary one for the
// object's lifetime.
class PathVariableDir {
public:
    explicit PathVariableDir(const char* variable) : variable(variable)
    {
        // The variable names a folder as a prefix: its trailing slash counts.
        setenv(variable, (dir.path() + "/").c_str(), 1);
        DeviceUtils::forgetPaths();
    }
    ~PathVariableDir()
    {
        unsetenv(variable);
        DeviceUtils::forgetPaths();
    }
    PathVariableDir(const PathVariableDir&) = delete;
    PathVariableDir& operator=(const PathVariableDir&) = delete;

    std::string read(const std::string& name) const { return readFile(dir.file(name)); }
    void write(const std::string& name, const std::string& text) const { dir.write(name, text); }
    std::string path(const std::string& name) const { return dir.file(name); }

private:
    const char* variable;
    TempDir dir;
};

class StateDir : public PathVariableDir {
public:
    StateDir() : PathVariableDir("QVR_STATE_DIR") {}
};

class ConfigDir : public PathVariableDir {
public:
    ConfigDir() : PathVariableDir("QVR_CONFIG_DIR") {}
};

class RunDir : public PathVariableDir {
public:
    RunDir() : PathVariableDir("QVR_RUN_DIR") {}
};

} // namespace testsupport
