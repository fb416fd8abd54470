/*
 * Tests how the process ends through terminate_process and exitAfterLog, each case in a child
 * process. Restart, normal and usage reasons exit with 0, while startup failure, fatal error, an
 * unlisted reason and null exit with 101, without flushing stdio buffers. Records still queued for
 * the log output thread are written before exit. With no log destination, a failing end shows only
 * its errors on stderr. A blocked emitter does not hold the process open, and a forked child does
 * not write its parent's queue.
 */
#include "common/ExitReason.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/ChildProcess.h"
#include "support/ThreadSanitizerBuild.h"
#include "common/BasicLog.h"
#include "common/Emitters.h"
#include "common/LogOutput.h"

namespace {

// A reason outside the predefined set; like null, it ends with status 101.
const ExitReason kUnknownReason = {"unknown"};

// ThreadSanitizer's own _exit flushes the standard streams, so there the
// buffered text always comes out.
#if !QVR_THREAD_SANITIZER
TEST(ExitReasonTest, ExitsWithTheStatusOfItsReasonWithoutFlushing)
{
    struct Case {
        const ExitReason* reason;
        int status;
    };
    const Case cases[] = {
        {&EXIT_RESTART, 0},       {&EXIT_NORMAL, 0},      {&EXIT_USAGE, 0}, {&EXIT_STARTUP_FAILURE, 101},
        {&EXIT_FATAL_ERROR, 101}, {&kUnknownReason, 101}, {nullptr, 101},
    };
    for (const Case& c : cases) {
        auto result = testsupport::runInChild([&] {
            // Without a newline the text stays in the stdio buffer, so an empty stdout proves the
            // exit skips flushing.
            printf("buffered, never flushed");
            terminate_process(c.reason);
        });
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(c.status, result.exitStatus) << (c.reason ? c.reason->name : "null");
        EXPECT_EQ("", result.out);
    }
}
#endif

// Logs one record with a standard-output emitter installed and the output
// thread not started, then ends the process.
testsupport::ChildResult logThenTerminate(const ExitReason* reason)
{
    return testsupport::runInChild([reason] {
        addLogEmitter(new BasicLog::StdoutEmitter);
        // The record waits in the queue because the output thread was never started;
        // terminate_process must write it itself.
        QVR_LOG_ERROR(getLogger("test"), "apparent stuck thread").addParam("thread", "io_worker");
        terminate_process(reason);
    });
}

TEST(ExitReasonTest, EveryReasonWritesTheQueuedLogFirst)
{
    for (const ExitReason* reason : {&EXIT_RESTART, &EXIT_NORMAL, &EXIT_USAGE, &EXIT_STARTUP_FAILURE, &EXIT_FATAL_ERROR}) {
        auto result = logThenTerminate(reason);
        EXPECT_NE(std::string::npos, result.out.find("] apparent stuck thread: thread=io_worker\n")) << reason->name;
    }
}

// The log set up without a destination, as with no log_dest: the output
// thread has taken one error already and another waits in the queue.
testsupport::ChildResult errorsWithoutDestination(const ExitReason* reason)
{
    return testsupport::runInChild([reason] {
        // Passing null leaves the log with no emitter at all.
        logOutput().replaceEmitters(nullptr);
        QVR_LOG_INFO(getLogger("test"), "starting");
        QVR_LOG_ERROR(getLogger("test"), "bind failed");
        // After the drain, the output thread has taken "bind failed", so only "giving up" is still
        // queued when the process ends.
        drainLogOutput();
        QVR_LOG_ERROR(getLogger("test"), "giving up");
        terminate_process(reason);
    });
}

TEST(ExitReasonTest, AFailingEndWithoutLogDestinationShowsItsErrorsOnStderr)
{
    auto failed = errorsWithoutDestination(&EXIT_STARTUP_FAILURE);
    EXPECT_EQ(101, failed.exitStatus);
    const size_t first = failed.err.find("] bind failed\n");
    EXPECT_NE(std::string::npos, first) << failed.err;
    EXPECT_NE(std::string::npos, failed.err.find("] giving up\n", first)) << failed.err;
    // The info record is not shown, only errors; and with a normal end, nothing at all goes to
    // stderr.
    EXPECT_EQ(std::string::npos, failed.err.find("starting")) << failed.err;
    EXPECT_EQ("", failed.out);

    auto normal = errorsWithoutDestination(&EXIT_NORMAL);
    EXPECT_EQ(0, normal.exitStatus);
    EXPECT_EQ("", normal.err);
}

TEST(ExitReasonTest, ExitAfterLogWritesTheQueuedLogFirst)
{
    auto result = testsupport::runInChild([] {
        addLogEmitter(new BasicLog::StdoutEmitter);
        QVR_LOG_ERROR(getLogger("test"), "Error creating IPv4 UDP input socket.");
        // The status passed in becomes the exit status, here 1, once the queued record is written.
        exitAfterLog(1);
    });
    EXPECT_EQ(1, result.exitStatus);
    EXPECT_NE(std::string::npos, result.out.find("] Error creating IPv4 UDP input socket.\n")) << result.out;
}

class BlockedEmitter : public BasicLog::Emitter {
public:
    void write(const BasicLog::LogLevel*, const std::string&, const std::string&) override
    {
        // write never returns, so any thread that calls it blocks for good.
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const char* name() const override { return "BlockedEmitter"; }
};

TEST(ExitReasonTest, AStuckEmitterDoesNotKeepTheProcessAlive)
{
    auto result = testsupport::runInChild(
        [] {
            addLogEmitter(new BlockedEmitter);
            QVR_LOG_ERROR(getLogger("test"), "never written");
            terminate_process(&EXIT_FATAL_ERROR);
        },
        10);
    // The child still ends with 101, so terminate_process does not wait forever on the blocked
    // emitter.
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(101, result.exitStatus);
}

TEST(ExitReasonTest, AForkedChildDoesNotWriteItsParentsQueue)
{
    auto result = testsupport::runInChild([] {
        addLogEmitter(new BasicLog::StdoutEmitter);
        QVR_LOG_INFO(getLogger("test"), "queued in the parent");
        pid_t child = fork();
        if (child == 0)
            terminate_process(&EXIT_FATAL_ERROR); // as after a failed exec
        int status = 0;
        waitpid(child, &status, 0);
        printf("child status %d\n", WEXITSTATUS(status));
    });
    EXPECT_EQ("child status 101\n", result.out);
}

} // namespace
