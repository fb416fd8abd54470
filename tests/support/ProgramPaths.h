#pragma once

// The device layer's four paths (QVR_CONFIG_DIR, QVR_STATE_DIR, QVR_RUN_DIR,
// QVR_HIP_DIR): one folder for a whole test program, and folders of a test's
// own for as long as it needs them. The device layer resolves them once per
// process, so each change here also makes it forget what it resolved.

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "device/DeviceUtils.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace testsupport {

inline constexpr std::initializer_list<const char*> kDevicePathVariables = {"QVR_CONFIG_DIR", "QVR_STATE_DIR",
                                                                             "QVR_RUN_DIR", "QVR_HIP_DIR"};

// How many PointedPaths point somewhere at the moment.
inline int pointedPathsAlive = 0;

// Points the paths (all four, or those named) at a folder while the object
// lives; when it goes they get back the values they had before, which the
// daemons a later test starts inherit, rather than naming a folder that has
// been removed. A folder is named as a prefix: its trailing slash counts.
class PointedPaths {
public:
    PointedPaths() = default;
    explicit PointedPaths(const std::string& dir) { pointAt(dir); }
    PointedPaths(std::initializer_list<const char*> names, const std::string& dir) : names_(names) { pointAt(dir); }
    ~PointedPaths()
    {
        if (!pointing_)
            return;
        environment_.restore();
        --pointedPathsAlive;
        DeviceUtils::forgetPaths();
    }
    PointedPaths(const PointedPaths&) = delete;
    PointedPaths& operator=(const PointedPaths&) = delete;

    // Another folder; the values from before the object still come back.
    void pointAt(const std::string& dir)
    {
        for (const char* name : names_)
            environment_.set(name, dir + "/");
        if (!pointing_) {
            pointing_ = true;
            ++pointedPathsAlive;
        }
        DeviceUtils::forgetPaths();
    }

private:
    std::vector<const char*> names_ {kDevicePathVariables};
    ScopedEnvironment environment_;
    bool pointing_ = false;
};

// The program's folder, with the device layer's host services installed; the
// folder goes when the program ends. Outside a PointedPaths each call points
// the four paths at it, so a test that asks for it gets it even after an
// earlier test put back paths from before this folder was made.
inline TempDir& programPaths()
{
    static TempDir dir;
    static const bool installed = (DeviceUtils::installHostServices(), true);
    (void)installed;
    if (pointedPathsAlive == 0) {
        const std::string value = dir.path() + "/";
        bool changed = false;
        for (const char* name : kDevicePathVariables) {
            const char* current = getenv(name);
            if (current == nullptr || value != current) {
                setenv(name, value.c_str(), 1);
                changed = true;
            }
        }
        if (changed)
            DeviceUtils::forgetPaths();
    }
    return dir;
}

} // namespace testsupport
