// The programs tests run: they hold none of the test's own files, so a script
// a test writes on one thread runs while another thread runs a program.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

TEST(ChildProcess, AProgramHoldsNoneOfTheTestsFilesOpen)
{
    testsupport::TempDir dir;
    const std::string script = dir.file("script");
    // Open for writing as another thread would be while a program starts;
    // std::ofstream's descriptor stays open across exec.
    std::ofstream writing(script);
    writing << "#!/bin/sh\necho ran\n";
    writing.flush();

    const testsupport::ChildResult listed = testsupport::runProgram({"sh", "-c", "ls -l /proc/$$/fd"});
    ASSERT_TRUE(listed.exited && listed.exitStatus == 0) << listed.err;
    EXPECT_EQ(std::string::npos, listed.out.find(script)) << listed.out;

    // The script a program was started beside runs once it is written.
    writing.close();
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const testsupport::ChildResult ran = testsupport::runProgram({script});
    EXPECT_TRUE(ran.exited && ran.exitStatus == 0) << ran.err;
    EXPECT_EQ("ran\n", ran.out);
}

} // namespace
