// The DHCP feature over a port-group table: the order in which port groups
// are applied and stopped, settings that are not objects, run modes that
// forbid DHCP, settings refused before anything stops, and failed lookups
// tried again on the next push. The table records every lookup, which is
// every configure of a port group.
#include "hostnet/DhcpFeature.h"

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "PortGroupTable.h"
#include "common/FileUtils.h"
#include "common/JsonUtil.h"
#include "features/HipService.h"
#include "features/JobQueue.h"
#include "support/LogCapture.h"
#include "support/ProgramPaths.h"
#include "support/WaitFor.h"

namespace {

using Ids = std::vector<int32_t>;
using Texts = std::vector<std::string>;

hostnettest::PortGroupTable table;

bool logged(const testsupport::LogCapture& log, const std::string& line)
{
    const Texts lines = log.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class RunModeDhcpFeature : public DhcpFeaturePluggableImpl {
public:
    uint32_t mode = 0;

protected:
    uint32_t runMode() const override { return mode; }
};

std::string server(int id, const std::string& first = "192.168.10.100")
{
    return R"({"pg_id":)" + std::to_string(id) + R"(,"range_begin":")" + first +
           R"(","range_end":"192.168.10.200","netmask":"255.255.255.0","lease_time":"12h","dns1":"192.168.10.1"})";
}

class DhcpFeatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::programPaths();
        table.takeLookups();
    }
    void TearDown() override { feature.deconfigureAll(); }

    void push(const std::string& text)
    {
        std::unique_ptr<JsonNode> settings(JsonUtil::parse(text));
        ASSERT_TRUE(settings) << text;
        feature.configure(*settings);
    }

    RunModeDhcpFeature feature;
};

TEST_F(DhcpFeatureTest, NamedPortGroupsApplyInOrderThenTheOmittedOnesStop)
{
    push("[" + server(1) + "," + server(3) + "," + server(5) + "]");
    EXPECT_EQ((Ids {1, 3, 5}), table.takeLookups());
    // Changed 5 and 3: each stopped and set up anew, then 1 stopped.
    push("[" + server(5, "192.168.10.110") + "," + server(3, "192.168.10.110") + "]");
    EXPECT_EQ((Ids {5, 5, 3, 3, 1}), table.takeLookups());
    // A single object is the one-element array.
    push(server(3, "192.168.10.110"));
    EXPECT_EQ((Ids {5}), table.takeLookups());
}

TEST_F(DhcpFeatureTest, NonObjectsAreSkippedAndNullStopsEverything)
{
    testsupport::LogCapture log;
    push("[7, \"x\", " + server(2) + "]");
    EXPECT_EQ((Ids {2}), table.takeLookups());
    EXPECT_EQ(2, log.count("WARNING", "Skipping DHCP setting that is not an object"));

    push("null");
    EXPECT_EQ((Ids {2}), table.takeLookups());
    EXPECT_TRUE(logged(log, "INFO Deconfiguring dnsmasq: port_group_id=2"));
    // Nothing is left to stop.
    feature.deconfigureAll();
    EXPECT_EQ((Ids {}), table.takeLookups());
}

TEST_F(DhcpFeatureTest, RunModesThatForbidDhcp)
{
    feature.mode = RUN_MODE_HA_PRIMARY;
    push(server(1));
    EXPECT_EQ((Ids {}), table.takeLookups());
    feature.mode = RUN_MODE_HA_PRIMARY | RUN_MODE_HA_ACTIVE;
    push(server(1));
    EXPECT_EQ((Ids {1}), table.takeLookups());

    feature.runModeChanged(0, RUN_MODE_HA_SECONDARY | RUN_MODE_HA_ACTIVE);
    EXPECT_EQ((Ids {}), table.takeLookups());
    feature.runModeChanged(0, RUN_MODE_TRANSPARENT);
    EXPECT_EQ((Ids {1}), table.takeLookups());
    // The way back does not start it again.
    feature.runModeChanged(RUN_MODE_TRANSPARENT, 0);
    EXPECT_EQ((Ids {}), table.takeLookups());
}

TEST_F(DhcpFeatureTest, AnUnknownPortGroupIsTriedAgainOnTheSameSetting)
{
    testsupport::LogCapture log;
    push(server(9));
    EXPECT_EQ((Ids {9}), table.takeLookups());
    // Stopped (nothing to find) and set up again.
    push(server(9));
    EXPECT_EQ((Ids {9, 9}), table.takeLookups());
    EXPECT_EQ(3, log.count("ERROR", "Port group not found"));
    EXPECT_TRUE(logged(log, "ERROR Port group not found: pgid=9"));
}

// The job queue's worker runs a posted job before the posting thread goes
// on: the two share one CPU and the worker has a real-time priority, so the
// kernel switches to it the moment the post wakes it (and again when the
// poster lets go of the queue's lock). A launch job then always ends before
// configure has returned, the order a flag set after the post would miss.
class JobsRunAtOnce {
public:
    JobsRunAtOnce()
    {
        EXPECT_TRUE(testsupport::waitFor([this] { return (worker_ = threadNamed("jobq")) > 0; }));
        EXPECT_EQ(0, sched_getaffinity(0, sizeof original_, &original_));
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        const sched_param realTime {1};
        pinned_ = worker_ > 0 && sched_setaffinity(0, sizeof one, &one) == 0 &&
                  sched_setaffinity(worker_, sizeof one, &one) == 0 &&
                  sched_setscheduler(worker_, SCHED_FIFO, &realTime) == 0;
        EXPECT_TRUE(pinned_) << "the worker's real-time priority needs root: " << strerror(errno);
    }
    ~JobsRunAtOnce()
    {
        const sched_param normal {0};
        if (worker_ > 0) {
            sched_setscheduler(worker_, SCHED_OTHER, &normal);
            sched_setaffinity(worker_, sizeof original_, &original_);
        }
        sched_setaffinity(0, sizeof original_, &original_);
    }
    JobsRunAtOnce(const JobsRunAtOnce&) = delete;
    JobsRunAtOnce& operator=(const JobsRunAtOnce&) = delete;

private:
    static pid_t threadNamed(const std::string& name)
    {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string line;
            if (std::getline(comm, line) && line == name)
                return static_cast<pid_t>(std::stol(task.path().filename().string()));
        }
        return 0;
    }

    pid_t worker_ = 0;
    bool pinned_ = false;
    cpu_set_t original_ {};
};

TEST_F(DhcpFeatureTest, ALaunchThatFailsIsTriedAgainOnTheSameSetting)
{
    // Port group 4 has no namespace here: each launch job fails at once.
    JobQueue& jobs = JobQueue::getInstance();
    jobs.clear();
    jobs.start();
    auto drain = [&jobs] {
        auto done = std::make_shared<std::atomic<bool>>(false);
        jobs.postJob(new AsyncJob([done](AsyncJob*) { *done = true; }, "drained"));
        return testsupport::waitFor([done] { return done->load(); });
    };
    {
        JobsRunAtOnce atOnce;
        push(server(4));
        ASSERT_TRUE(drain());
        EXPECT_EQ((Ids {4}), table.takeLookups());
        for (int attempt = 0; attempt < 2; ++attempt) {
            push(server(4));
            EXPECT_EQ((Ids {4, 4}), table.takeLookups()) << "stopped and set up again, attempt " << attempt;
            ASSERT_TRUE(drain());
        }
    }
    jobs.stop();
}

TEST_F(DhcpFeatureTest, RefusedSettingLeavesThePortGroupAsItWas)
{
    push(server(4));
    ASSERT_EQ((Ids {4}), table.takeLookups());
    std::string before;
    ASSERT_TRUE(FileUtils::readFile(before, DhcpConfig::confPath("ovl4")).isOk());
    struct Case {
        const char* key;
        const char* value;
    };
    for (const Case& c : {Case {"domain", "lan\ndhcp-script=/bin/sh"}, Case {"range_begin", "192.168.10.100,1"},
                          Case {"lease_time", "12x"}, Case {"dns1", "1.2.3.4#"}}) {
        testsupport::LogCapture log;
        JsonHash setting;
        ASSERT_TRUE(JsonUtil::parseInto(server(4), setting));
        setting.setString(c.key, c.value);
        feature.configure(setting);
        EXPECT_EQ((Texts {std::string("ERROR Refusing DHCP setting: field=") + c.key + " pgid=4"}), log.lines());
        EXPECT_EQ((Ids {}), table.takeLookups());
        std::string after;
        FileUtils::readFile(after, DhcpConfig::confPath("ovl4"));
        EXPECT_EQ(before, after);
    }
    testsupport::LogCapture log;
    push(R"({"pg_id":4,"dhcp_type":"relay","upstream_server":"host name"})");
    EXPECT_TRUE(logged(log, "ERROR Refusing DHCP setting: field=upstream_server pgid=4"));
    EXPECT_EQ((Ids {}), table.takeLookups());

    // A refused first setting of a port group leaves nothing behind to stop.
    push(R"({"pg_id":5,"dhcp_type":"relay","upstream_server":"host name"})");
    push("[]");
    EXPECT_EQ((Ids {4}), table.takeLookups());
}

} // namespace
