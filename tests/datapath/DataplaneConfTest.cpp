/*
 * Checks how the dataplane thread layout is chosen. dataplane_conf_preset fills the defaults, and
 * parse_dataplane_config then overrides them from JSON text. A parse either accepts, refuses with
 * a single ERROR line, or ignores malformed text, and thread_cpu_mask turns a parsed core list
 * into each thread's affinity mask. Each parse starts from a fresh preset, so one case cannot leak
 * into the next. The file tests point the configuration directory at a temporary one, showing that
 * get_io_thread_count rereads the file on each call and exits with 101 when a rule is broken.
 */
#include "datapath/dataplane_conf.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/ProgramPaths.h"
#include "support/TempDir.h"

namespace {

// Common starting point for every parse: root pool 3254 and both queues 2048, so the size limits
// in the cases below are judged against these values.
dataplane_conf preset()
{
    dataplane_conf conf;
    dataplane_conf_preset(&conf, 1, 1, 0, DATAPLANE_POOL_BUDGET_KB);
    return conf;
}

TEST(DataplaneConf, PresetIsOneIoWorkerWithTheBudgetsPool)
{
    dataplane_conf conf = preset();
    EXPECT_EQ(conf.readers_count, 0);
    EXPECT_EQ(conf.workers_count, 1);
    EXPECT_EQ(conf.root_pool_size, 3254);
    EXPECT_EQ(conf.local_pool_size, 512);
    EXPECT_EQ(conf.worker_queue_size, 2048);
    EXPECT_EQ(conf.writer_queue_size, 2048);

    // "-nc 4" without a file: one reader and one writer around four workers.
    dataplane_conf_preset(&conf, 1, 4, 0, DATAPLANE_POOL_BUDGET_KB);
    EXPECT_EQ(conf.readers_count, 1);
    EXPECT_EQ(conf.workers_count, 4);

    // Without a budget "-mt" / 8 kilobytes count, within 512 .. 16384 buffers.
    EXPECT_EQ(dataplane_root_pool_preset(8 * 30000, 0), 3254);
    EXPECT_EQ(dataplane_root_pool_preset(0, 0), 512);
    EXPECT_EQ(dataplane_root_pool_preset(0, 1000000), 16384);
}

struct ParseCase {
    const char* text;
    bool valid;
    const char* message; // the ERROR line, or empty
};

TEST(DataplaneConf, RulesOfTheFile)
{
    const std::string bad = "ERROR Invalid dataplane config: ";
    // Judged against the preset's root pool of 3254, writer_queue_size 3255 is one over and
    // refused. local_pool_size may not exceed root_pool_size, so 1001 over 1000 is refused.
    // root_pool_size itself must lie in 128 .. 1048576, and both ends are accepted.
    const std::vector<ParseCase> cases = {
        {R"({"io_workers":{},"workers":{}})", false,
         "when using worker thread, reader and writer threads are required"},
        {R"({"io_workers":{},"readers":{}})", false,
         "io_worker threads are exclusive of reader, worker and writer threads"},
        {R"({"readers":{},"writers":{}})", false, "either io_worker or worker, reader and writer threads are required"},
        {R"({"workers":{},"readers":{}})", false, "when using worker thread, reader and writer threads are required"},
        {R"({"readers":{"count":2},"workers":{"count":4},"writers":{"count":1}})", false,
         "reader and writer thread counts must agree"},
        {R"({"readers":{"count":2},"workers":{"count":4},"writers":{}})", false,
         "reader and writer thread counts must agree"},
        {R"({"io_workers":{"count":2,"cpu_cores":[1,1],"pin_threads":true}})", false,
         "number of cpu_cores ids must match thread count when pinning"},
        {R"({"io_workers":{"cpu_cores":[64]}})", false, "cpu_cores id is invalid: id=64"},
        {R"({"io_workers":{"cpu_cores":[-1]}})", false, "cpu_cores id is invalid: id=-1"},
        {R"({"io_workers":{"cpu_cores":["a"]}})", false, "cpu_cores must be an array of integers"},
        {R"({"io_workers":{},"root_pool_size":127})", false, "invalid root_pool_size: root_pool_size=127"},
        {R"({"io_workers":{},"root_pool_size":1048577})", false, "invalid root_pool_size: root_pool_size=1048577"},
        {R"({"io_workers":{},"root_pool_size":128})", true, ""},
        {R"({"io_workers":{},"root_pool_size":1048576})", true, ""},
        {R"({"io_workers":{},"root_pool_size":1000,"local_pool_size":1001})", false,
         "invalid local_pool_size: local_pool_size=1001"},
        {R"({"io_workers":{},"worker_queue_size":0})", true, ""},
        {R"({"io_workers":{},"writer_queue_size":3255})", false, "invalid writer_queue_size: writer_queue_size=3255"},
        {R"({"io_workers":{"pin_threads":true}})", true, ""},
        // Kinds of the wrong type count as absent; -1 is no size.
        {R"({"io_workers":{},"readers":7,"root_pool_size":-1})", true, ""},
    };
    for (const ParseCase& c : cases) {
        // Names the JSON in any failure, since every row shares the loop body.
        SCOPED_TRACE(c.text);
        // Capture starts for each row, so the lines compared are only that row's, and a valid row
        // must log nothing at all.
        testsupport::LogCapture log;
        dataplane_conf conf = preset();
        EXPECT_EQ(parse_dataplane_config(&conf, c.text), c.valid);
        std::vector<std::string> expected;
        if (c.message[0] != '\0')
            expected.push_back(bad + c.message);
        EXPECT_EQ(log.lines(), expected);
    }
}

TEST(DataplaneConf, MalformedTextKeepsThePreset)
{
    testsupport::LogCapture log;
    dataplane_conf conf = preset();
    // Truncated JSON is not a broken rule: the parse still reports success, logs one ERROR, and
    // the preset's single worker stays.
    EXPECT_TRUE(parse_dataplane_config(&conf, "{\"io_workers\":{\"count\":3"));
    EXPECT_EQ(conf.workers_count, 1);
    EXPECT_EQ(log.lines(), std::vector<std::string> {"ERROR Malformed dataplane config, using defaults"});
}

TEST(DataplaneConf, LayoutsAndPerThreadMasks)
{
    dataplane_conf conf = preset();
    // Pinned: thread i gets only the bit of the i-th listed core, so cores 2, 3 and 4 give 0x4,
    // 0x8 and 0x10.
    ASSERT_TRUE(parse_dataplane_config(&conf, R"({"io_workers":{"count":3,"cpu_cores":[2,3,4],"pin_threads":true}})"));
    EXPECT_EQ(conf.readers_count, 0);
    EXPECT_EQ(conf.workers_count, 3);
    EXPECT_EQ(thread_cpu_mask(conf.workers_mask, conf.workers_pinned, 0), 0x4u);
    EXPECT_EQ(thread_cpu_mask(conf.workers_mask, conf.workers_pinned, 1), 0x8u);
    EXPECT_EQ(thread_cpu_mask(conf.workers_mask, conf.workers_pinned, 2), 0x10u);

    conf = preset();
    // Not pinned: every thread gets the union of the listed cores, bits 1 and 3, which is 0xa.
    ASSERT_TRUE(parse_dataplane_config(&conf, R"({"io_workers":{"count":2,"cpu_cores":[1,3]}})"));
    EXPECT_EQ(thread_cpu_mask(conf.workers_mask, conf.workers_pinned, 0), 0xau);
    EXPECT_EQ(thread_cpu_mask(conf.workers_mask, conf.workers_pinned, 1), 0xau);

    conf = preset();
    // Split layout with a zero worker count, which comes out as one worker. The pinned readers get
    // one core each, while the unpinned writers share core 5 (0x20) although the list has one id
    // for two threads. writer_queue_size is absent here and keeps the preset's 2048.
    ASSERT_TRUE(parse_dataplane_config(
        &conf, R"({"readers":{"count":2,"cpu_cores":[0,1],"pin_threads":true},"workers":{"count":0},)"
               R"("writers":{"count":2,"cpu_cores":[5]},"local_pool_size":200,"worker_queue_size":16})"));
    EXPECT_EQ(conf.readers_count, 2);
    EXPECT_EQ(conf.workers_count, 1);
    EXPECT_EQ(thread_cpu_mask(conf.readers_mask, conf.readers_pinned, 1), 0x2u);
    EXPECT_EQ(thread_cpu_mask(conf.writers_mask, conf.writers_pinned, 1), 0x20u);
    EXPECT_EQ(conf.local_pool_size, 200);
    EXPECT_EQ(conf.worker_queue_size, 16);
    EXPECT_EQ(conf.writer_queue_size, 2048);
}

// The configuration directory is the suite's for all its tests; each test
// writes or removes the file.
class DataplaneFile : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Created once for the suite, with the QVR_CONFIG_DIR path pointed at it, so every test
        // reads its dataplane.conf from here.
        dir = new testsupport::TempDir();
        paths = new testsupport::PointedPaths({"QVR_CONFIG_DIR"}, dir->path());
    }
    static void TearDownTestSuite()
    {
        // The paths are released before the directory they point into is deleted.
        delete paths;
        paths = nullptr;
        delete dir;
        dir = nullptr;
    }
    // Removing the file after each test lets the next one start from the no-file defaults, which
    // the first check of ChannelSetsFollowTheFile relies on.
    void TearDown() override { std::remove(dir->file("dataplane.conf").c_str()); }

    static testsupport::TempDir* dir;
    static testsupport::PointedPaths* paths;
};

testsupport::TempDir* DataplaneFile::dir = nullptr;
testsupport::PointedPaths* DataplaneFile::paths = nullptr;

TEST_F(DataplaneFile, ChannelSetsFollowTheFile)
{
    // With no file, the count is the preset's single IO worker.
    EXPECT_EQ(get_io_thread_count(), 1);
    dir->write("dataplane.conf", R"({"io_workers":{"count":2}})");
    EXPECT_EQ(get_io_thread_count(), 2);
    dir->write("dataplane.conf", R"({"readers":{"count":3},"workers":{"count":4},"writers":{"count":3}})");
    // In the split layout the count reported is the reader and writer count, 3, not the workers'
    // 4.
    EXPECT_EQ(get_io_thread_count(), 3);
    // Sizes are judged against the same pool in both readings of the file.
    dir->write("dataplane.conf", R"({"io_workers":{},"local_pool_size":3254})");
    EXPECT_EQ(get_io_thread_count(), 1);
}

TEST_F(DataplaneFile, BrokenRuleEndsTheProcessWith101)
{
    dir->write("dataplane.conf", R"({"readers":{"count":2},"workers":{"count":4},"writers":{"count":1}})");
    // A broken rule in the file is fatal, unlike malformed text. EXPECT_EXIT runs the call in a
    // child process, so the test binary itself survives.
    EXPECT_EXIT(get_io_thread_count(), ::testing::ExitedWithCode(101), "");
}

} // namespace
