// A process found again by its pid is signalled only while that pid still
// names the process recorded: a number handed to a later process keeps its
// start time apart.
#include "hostnet/ProcessCheck.h"

#include <sstream>

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "common/ProcessRunner.h"

namespace {

// The 22nd field of /proc/<pid>/stat, read without the code under test.
uint64_t startTimeOf(pid_t pid)
{
    std::string stat;
    FileUtils::readFirstLine(stat, "/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int number = 3; number <= 22; ++number)
        fields >> field;
    return std::stoull(field);
}

TEST(ProcessCheckTest, ARecordOfAnEarlierOwnerOfThePidSignalsNothing)
{
    const pid_t child = spawnProcess("/bin/sleep", {"sleep", "60"}, 127);
    ASSERT_GT(child, 0);
    const ProcessIdentity recorded = processIdentity(child);
    EXPECT_EQ(child, recorded.pid);
    EXPECT_EQ(startTimeOf(child), recorded.startTime);
    EXPECT_TRUE(isSameProcess(recorded));

    // The record of a process that had this number before the child.
    ProcessIdentity earlier = recorded;
    --earlier.startTime;
    EXPECT_FALSE(isSameProcess(earlier));
    // Were it signalled, the call would wait for the child to end.
    terminateProcess(earlier);
    EXPECT_TRUE(processRuns(child));

    terminateProcess(recorded);
    EXPECT_FALSE(processRuns(child));
    EXPECT_FALSE(isSameProcess(recorded));
    EXPECT_EQ(0, processIdentity(child).pid);
    terminateProcess(ProcessIdentity {});
}

} // namespace
