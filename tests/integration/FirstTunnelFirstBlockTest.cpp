// The first block of the README's "A first tunnel by hand", run from a
// folder that is not the top of a built checkout: it says so and sets no
// program path, so that the blocks after it do not run on a wrong folder. The
// whole section from a checkout runs in FirstTunnelSandboxTest.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/FirstTunnelSection.h"
#include "support/BuildTree.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

TEST(FirstTunnelFirstBlock, SetsTheProgramPathsOnlyAtTheTopOfABuiltCheckout)
{
    std::string error;
    const std::vector<firsttunnel::Block> blocks =
        firsttunnel::FirstTunnelSection::read(testsupport::readFile(testsupport::sourceDir() + "/README.md"), error);
    ASSERT_TRUE(error.empty()) << error;

    testsupport::TempDir work;
    const std::string checkout = work.file("top");
    fs::create_directories(checkout);
    fs::create_directory_symlink(testsupport::buildDir(), checkout + "/build");
    // The work folder of an earlier attempt, where its shell was left.
    const std::string elsewhere = work.file("first-tunnel");
    fs::create_directories(elsewhere);

    const struct {
        std::string folder;
        std::string set;
        bool refused;
    } cases[] = {
        {checkout, "top=" + checkout + " hip=" + checkout + "/build/src/daemon/hip peeradm=" + checkout +
                       "/build/src/peeradm/peeradm\n",
         false},
        {elsewhere, "top=unset hip=unset peeradm=unset\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const testsupport::ChildResult ran = testsupport::runProgram(
            {"env", "-u", "top", "-u", "hip", "-u", "peeradm", "bash", "-c",
             "cd '" + c.folder + "' || exit 1\n" + blocks.front().text +
                 "echo \"top=${top-unset} hip=${hip-unset} peeradm=${peeradm-unset}\"\n"});
        ASSERT_TRUE(ran.exited) << ran.err;
        EXPECT_EQ(c.set, ran.out);
        if (c.refused) {
            EXPECT_NE(std::string::npos, ran.err.find("no build/src/daemon/hip in " + c.folder)) << ran.err;
        } else {
            EXPECT_EQ("", ran.err);
        }
    }
}

} // namespace
