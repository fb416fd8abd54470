#pragma once

// An appliance for the annunciator tests: a platform id of the test's choice
// and a fake LED class under the test's own folder ($QVR_APPLIANCE_ROOT), five
// LED directories with a brightness file each unless the test names fewer.
// The status file goes to /var/state, the sandbox's own tmpfs; it is removed
// before and after each test. Everything is put back when the object goes.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/DeviceUtils.h"
#include "device/ProductDefinition.h"
#include "platform/LedAnnunciator.h"
#include "support/TempDir.h"

namespace testsupport {

inline const char* const kStatusFile = "/var/state/annunciator";

class AnnunciatorWorld {
public:
    explicit AnnunciatorWorld(const std::string& platform = "470e-202", const std::string& productType = "nodrik",
                              const std::vector<int>& leds = {0, 1, 2, 3, 4})
    {
        setenv("QVR_APPLIANCE_ROOT", dir_.path().c_str(), 1);
        for (int led : leds)
            dir_.write(LedAnnunciator::ledPath(led).substr(dir_.path().size() + 1), "0\n");
        ProductDefinition definition = ProductDefinition::builtIn();
        definition.platform = platform;
        definition.productType = productType;
        DeviceUtils::installProductDefinition(definition, "");
        unlink(kStatusFile);
    }
    ~AnnunciatorWorld()
    {
        unlink(kStatusFile);
        unsetenv("QVR_APPLIANCE_ROOT");
        DeviceUtils::restoreProductDefinition();
    }
    AnnunciatorWorld(const AnnunciatorWorld&) = delete;
    AnnunciatorWorld& operator=(const AnnunciatorWorld&) = delete;

    const TempDir& dir() const { return dir_; }

    // The LED's brightness file as it reads now, without its line end.
    static std::string led(int index)
    {
        std::string text = readFile(LedAnnunciator::ledPath(index));
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    // Puts a text into the LED's file that no write of the annunciator
    // leaves, to see whether it writes the LED again.
    static void mark(int index)
    {
        FILE* f = std::fopen(LedAnnunciator::ledPath(index).c_str(), "w");
        ASSERT_NE(nullptr, f);
        std::fputs("x\n", f);
        std::fclose(f);
    }
    static std::string statusFile() { return readFile(kStatusFile); }
    // The status file's inode: each write makes a new file.
    static ino_t statusFileInode()
    {
        struct stat st;
        return lstat(kStatusFile, &st) == 0 ? st.st_ino : 0;
    }

private:
    TempDir dir_;
};

} // namespace testsupport
