/*
 * Checks the output side of logging. LogOutput takes messages from a LogMessageQueue and hands
 * each one to its emitters in batches. Process-wide calls start and stop a named output thread,
 * drain the queue on the calling thread, install a synchronous emitter and write queued records as
 * JSON at an emergency. The tests that use the global log system run in a forked child through
 * runWithEmptyLogQueue, so each starts from an empty queue. Emitters added there are never freed,
 * which is harmless in a child that exits.
 */
#include "common/LogOutput.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>

#include "common/Emitters.h"
#include "common/ThreadUtils.h"
#include "support/ChildProcess.h"

namespace {

// A child forked from a program that ran other tests first holds what they
// left queued for the log output: it goes out before the body runs.
testsupport::ChildResult runWithEmptyLogQueue(const std::function<void()>& body, int timeoutSeconds = 30)
{
    return testsupport::runInChild(
        [&] {
            drainLogOutput();
            body();
        },
        timeoutSeconds);
}

// The fixed time in microseconds is what the emergency test expects to see as 2021-03-03
// 14:03:07.123456 UTC. The copy takes at most sizeof text - 1 characters.
BasicLog::LogMessage* makeMessage(const char* text)
{
    auto* message = new BasicLog::LogMessage;
    message->level = BasicLog::INFO;
    message->time = 1614780187123456;
    strncpy(message->text, text, sizeof message->text - 1);
    return message;
}

// Records each message's text and the thread that wrote it.
// Records each text and the name of the thread that wrote it. The output
// thread writes while the test reads, so both go through one lock.
class RecordingEmitter : public BasicLog::Emitter {
public:
    // The rendered text is the message text alone, so write receives bare strings such as "0".
    void text(std::string& out, const BasicLog::LogMessage& message) override { out += message.text; }
    void write(const BasicLog::LogLevel*, const std::string&, const std::string& text) override
    {
        std::string name;
        // The thread name is read before taking the lock, so the lock covers only the shared
        // fields.
        getThreadName(name);
        std::lock_guard<std::mutex> guard(mutex_);
        texts_.push_back(text);
        thread_ = name;
        changed_.notify_all();
    }
    const char* name() const override { return "RecordingEmitter"; }

    std::vector<std::string> texts() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return texts_;
    }
    std::string thread() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return thread_;
    }
    // The texts once there are at least `count`, or after 10 s what there is.
    std::vector<std::string> waitForTexts(size_t count) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // wait_for with a predicate also returns on timeout. A missing message then fails the
        // test's comparison instead of hanging it.
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return texts_.size() >= count; });
        return texts_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> texts_;
    std::string thread_;
};

// processBatch handles at most 20 messages and returns how many it took: 25 queued gives 20, then
// 5, then 0. The null emitter is skipped. With every emitter removed, a message is still consumed
// (count 1) but reaches no one.
TEST(LogOutputTest, WritesQueuedMessagesInBatchesOfTwentyInOrder)
{
    LogMessageQueue queue;
    LogOutput output(&queue);
    RecordingEmitter first, second;
    output.addEmitter(&first);
    output.addEmitter(nullptr);
    output.addEmitter(&second);
    for (int i = 0; i < 25; ++i)
        queue.push(makeMessage(std::to_string(i).c_str()));

    EXPECT_EQ(20, output.processBatch());
    EXPECT_EQ(20u, first.texts().size());
    EXPECT_EQ(5, output.processBatch());
    EXPECT_EQ(0, output.processBatch());

    std::vector<std::string> expected;
    for (int i = 0; i < 25; ++i)
        expected.push_back(std::to_string(i));
    EXPECT_EQ(expected, first.texts());
    EXPECT_EQ(expected, second.texts());

    output.replaceEmitters(nullptr);
    queue.push(makeMessage("dropped"));
    EXPECT_EQ(1, output.processBatch());
    EXPECT_EQ(25u, first.texts().size());
}

TEST(LogOutputTest, OutputThreadStartsOnceStopsAndStartsAgain)
{
    auto result = runWithEmptyLogQueue([] {
        auto* recorder = new RecordingEmitter;
        addLogEmitter(recorder);
        EXPECT_TRUE(isLogOutputStopped());
        EXPECT_TRUE(startLogOutput());
        // A second start while running returns false; only the call that starts the thread returns
        // true.
        EXPECT_FALSE(startLogOutput());
        EXPECT_FALSE(isLogOutputStopped());

        QVR_LOG_INFO(getLogger("test"), "first");
        EXPECT_EQ(std::vector<std::string> {"first"}, recorder->waitForTexts(1));
        // Records are written on the output thread, which is named "logging_output".
        EXPECT_EQ("logging_output", recorder->thread());

        EXPECT_TRUE(stopLogOutput());
        EXPECT_TRUE(isLogOutputStopped());

        // While stopped, records wait in the queue.
        QVR_LOG_INFO(getLogger("test"), "second");
        // The 50 ms pause gives a stopped output a chance to write, so the unchanged count shows
        // it did not.
        sleepMicros(50000);
        EXPECT_EQ(1u, recorder->texts().size());

        EXPECT_TRUE(startLogOutput());
        EXPECT_EQ((std::vector<std::string> {"first", "second"}), recorder->waitForTexts(2));
        printf("done\n");
    });
    EXPECT_EQ(0, result.exitStatus) << result.out << result.err;
    EXPECT_EQ("done\n", result.out);
}

// 45 records take three batches of 20. Draining writes all of them at once on the caller, as the
// recorded thread name "drainer" shows.
TEST(LogOutputTest, DrainWritesEverythingQueuedOnTheCaller)
{
    auto result = runWithEmptyLogQueue([] {
        auto* recorder = new RecordingEmitter;
        addLogEmitter(recorder);
        for (int i = 0; i < 45; ++i)
            QVR_LOG_INFO(getLogger("test"), "line");
        setThreadName("drainer");
        drainLogOutput();
        EXPECT_EQ(45u, recorder->texts().size());
        EXPECT_EQ("drainer", recorder->thread());
        printf("done\n");
    });
    EXPECT_EQ("done\n", result.out) << result.err;
}

class CountedEmitter : public BasicLog::Emitter {
public:
    explicit CountedEmitter(int* deletions, std::vector<std::string>* seen) : deletions_(deletions), seen_(seen) {}
    // Counts destructions through the caller's integer, so the test sees when the log system
    // deletes an emitter.
    ~CountedEmitter() override { ++*deletions_; }
    void write(const BasicLog::LogLevel*, const std::string&, const std::string& text) override
    {
        seen_->push_back(text);
    }
    const char* name() const override { return "CountedEmitter"; }

private:
    int* deletions_;
    std::vector<std::string>* seen_;
};

// The synchronous emitter is called during the logging call itself, so "now" is seen without any
// drain. Installing nullptr deletes nothing. Installing the next emitter brings the count to one.
TEST(LogOutputTest, SyncEmitterRunsOnTheLoggingThreadAndIsReplacedWithDeletion)
{
    auto result = runWithEmptyLogQueue([] {
        int deletions = 0;
        std::vector<std::string> seen;
        setSyncLogEmitter(new CountedEmitter(&deletions, &seen));
        QVR_LOG_INFO(getLogger("test"), "now");
        EXPECT_EQ(std::vector<std::string> {"now"}, seen);

        setSyncLogEmitter(nullptr);
        EXPECT_EQ(0, deletions);
        setSyncLogEmitter(new CountedEmitter(&deletions, &seen));
        EXPECT_EQ(1, deletions);
        printf("done\n");
    });
    EXPECT_EQ("done\n", result.out) << result.err;
}

// The default prefix names the level; a record made with no level must not
// make the synchronous emitter report an invalid level through the log while it
// holds the input lock.
class PrefixEmitter : public BasicLog::Emitter {
public:
    void write(const BasicLog::LogLevel*, const std::string& prefix, const std::string& text) override
    {
        // Five characters are enough to show the level at the start of the prefix, such as
        // "[INFO".
        printf("%s|%s\n", prefix.substr(0, 5).c_str(), text.c_str());
    }
    const char* name() const override { return "PrefixEmitter"; }
};

TEST(LogOutputTest, RecordWithoutLevelIsWrittenAsInfoBySyncEmitter)
{
    // The 10 s child timeout turns a deadlock into a failure. result.exited then reports that the
    // child did not end normally.
    auto result = runWithEmptyLogQueue(
        [] {
            setSyncLogEmitter(new PrefixEmitter);
            QVR_LOG(getLogger("test"), nullptr, "no level");
        },
        10);
    EXPECT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ("[INFO|no level\n", result.out) << result.err;
}

TEST(LogOutputTest, EmergencyDrainWritesJsonLinesOnStdout)
{
    auto result = runWithEmptyLogQueue([] {
        setenv("TZ", "UTC", 1);
        tzset();
        addLogEmitter(new RecordingEmitter);
        BasicLog::LogMessage* message = makeMessage("connected");
        message->keys.add("peer");
        message->values.add("10.0.0.1");
        message->keys.add("note");
        message->values.add("say \"hi\"");
        // Keys and values pair by index. The quotes in the value come out escaped in the JSON
        // line, and the time prints in UTC because TZ was set in the child.
        LogSystem::instance().input().process(message);
        emergencyDrainLog();
    });
    EXPECT_EQ("[INFO 2021-03-03 14:03:07.123456] { \"msg\":\"connected\", \"params\":[ { \"peer\":\"10.0.0.1\" }, "
              "{ \"note\":\"say \\\"hi\\\"\" } ] }\n",
              result.out);
}

} // namespace
