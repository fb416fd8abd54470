#pragma once

// One of the device layer's directories (QVR_STATE_DIR, QVR_CONFIG_DIR, QVR_RUN_DIR)
// pointed at a temporary one while the object lives.

#include <string>

#include "support/ProgramPaths.h"
#include "support/TempDir.h"

namespace testsupport {

// Points one of the device layer's directories at a temporary one for the
// object's lifetime; the value from before comes back when it goes.
class PathVariableDir {
public:
    explicit PathVariableDir(const char* variable) : paths({variable}, dir.path()) {}
    PathVariableDir(const PathVariableDir&) = delete;
    PathVariableDir& operator=(const PathVariableDir&) = delete;

    std::string read(const std::string& name) const { return readFile(dir.file(name)); }
    void write(const std::string& name, const std::string& text) const { dir.write(name, text); }
    std::string path(const std::string& name) const { return dir.file(name); }

private:
    TempDir dir;
    PointedPaths paths;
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
