// The state files the daemon writes as root refuse a symbolic link in their
// place: a link planted there must not make root write to its target.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "../device/DeviceDirectory.h"
#include "device/DeviceUtils.h"
#include "hipcfg/NodrikConfig.h"
#include "hipcfg/RelayProbes.h"
#include "hipcfg/SerializebleUAuthToken.h"
#include "policy/PolicyCache.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

const bool hostServicesInstalled = (DeviceUtils::installHostServices(), true);

TEST(RootStateFileLinks, ALinkInPlaceOfAStateFileIsRefusedAndItsTargetKept)
{
    struct Case {
        const char* file;
        std::function<void()> write;
        mode_t modeOfExisting; // after rewriting a file that was 0644
    };
    const Case cases[] = {
        // Holds tokens and signatures: private whatever it was before.
        {"uauth_peer_tokens", [] { SerializebleUAuthToken::houseKeeping(NodrikConfig(), {}); }, 0600},
        {"relays", [] { RelayProbes().save(); }, 0644},
        {"policy_cache",
         [] {
             PolicyCache cache;
             cache.dump();
         },
         0644},
    };
    const testsupport::TempDir& dir = devicetest::deviceDirectory();
    for (const Case& c : cases) {
        const std::string path = DeviceUtils::getStatePath(c.file);
        const std::string victim = dir.write(std::string("victim-") + c.file, "precious\n");
        unlink(path.c_str());
        ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0) << c.file;
        {
            testsupport::LogCapture cap;
            c.write();
            EXPECT_EQ(cap.count("WARNING", "refusing to write through a symbolic link"), 1) << c.file;
        }
        EXPECT_EQ(testsupport::readFile(victim), "precious\n") << c.file;
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << c.file;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.file;

        // Without the link the file is written as before.
        unlink(path.c_str());
        dir.write(c.file, "old\n");
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        c.write();
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << c.file;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.file;
        EXPECT_EQ(st.st_mode & 0777, c.modeOfExisting) << c.file;
        EXPECT_NE(testsupport::readFile(path), "old\n") << c.file;
    }
}

} // namespace
