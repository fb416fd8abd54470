#pragma once

// Profiles for the hip program under test: one device identity made once per
// test program, and an "office" profile that is current, with its log in
// "hip.log". Inside the sandbox only: the profiles folder is fixed.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/HipDaemonProcess.h"
#include "support/TempDir.h"
#include "support/TestIdentity.h"

namespace testsupport {

class HipDaemonFixture : public ::testing::Test {
protected:
    static inline const std::string kProfiles = "/etc/qvr/profiles/";

    // One identity for every profile: key generation is the slow part.
    static void SetUpTestSuite()
    {
        identity = new TempDir();
        TestIdentity maker;
        if (!maker.writeDevice(identity->path(), "4711") || !maker.writeCaFolder(identity->path()))
            identityError = maker.error();
    }
    static void TearDownTestSuite()
    {
        delete identity;
        identity = nullptr;
    }

    void SetUp() override
    {
        std::filesystem::remove_all(kProfiles);
        makeProfile("office", "hip_sa_transforms=3\nesp_sa_transforms=3\n");
        writeTextFile(kProfiles + ".current", "office\n");
    }
    void TearDown() override { std::filesystem::remove_all(kProfiles); }

    // A profile with a device identity, its log in "hip.log"; no hip.conf
    // when the text is null.
    void makeProfile(const std::string& name, const char* hipConf)
    {
        namespace fs = std::filesystem;
        std::string dir = kProfiles + name;
        ASSERT_EQ(identityError, "");
        fs::create_directories(dir);
        fs::copy(identity->path(), dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        writeTextFile(dir + "/nodrik.conf", "log_level=INFO\nlog_dest=hip.log\n");
        if (hipConf != nullptr)
            writeTextFile(dir + "/hip.conf", hipConf);
    }

    static bool running(const std::string& profile = "office")
    {
        return readTextFile(kProfiles + profile + "/hipvars.txt").find("hipd_state=running\n") != std::string::npos;
    }

    static std::string log(const std::string& profile = "office")
    {
        return readTextFile(kProfiles + profile + "/hip.log");
    }

    static inline TempDir* identity = nullptr;
    static inline std::string identityError;
};

} // namespace testsupport
