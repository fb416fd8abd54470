#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace devicetest {

// One temporary directory that serves as the configuration, state, run and HIP
// directory for the whole test program. The directories are fixed on first
// use, so this must run before anything asks for a path.
inline const testsupport::TempDir& deviceDirectory()
{
    static testsupport::TempDir dir;
    static const bool pointed = [] {
        std::string path = dir.path() + "/";
        for (const char* name : {"QVR_CONFIG_DIR", "QVR_STATE_DIR", "QVR_RUN_DIR", "QVR_HIP_DIR"})
            setenv(name, path.c_str(), 1);
        return true;
    }();
    (void)pointed;
    return dir;
}

// Each test starts with an empty device directory.
class DeviceDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }

    const testsupport::TempDir& dir() const { return deviceDirectory(); }

private:
    static void clear()
    {
        for (const auto& entry : std::filesystem::directory_iterator(deviceDirectory().path()))
            std::filesystem::remove_all(entry.path());
    }
};

} // namespace devicetest
