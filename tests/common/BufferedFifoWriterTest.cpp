/*
 * Tests a writer that sends newline-ended messages into a named pipe. While no reader has the pipe
 * open, the writer queues messages marked to keep and drops the others, then sends the queue
 * oldest first ahead of the next message or on retryPending. Each fixture instance makes a fresh
 * 0600 FIFO and plays the reader through a non-blocking descriptor that a test opens and closes at
 * chosen points, so a reader can arrive, leave and return. The tests cover the queue's size cap,
 * SIGPIPE, a timeout driven by a fake clock, and the checks on who owns the pipe.
 */
#include "common/BufferedFifoWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

// A FIFO in a fresh directory; the test plays the reader with a plain
// non-blocking descriptor.
class BufferedFifoWriterTest : public ::testing::Test {
protected:
    // mkfifo fails if the path already exists, which is why every fixture instance needs its own
    // fresh directory.
    void SetUp() override { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); }
    void TearDown() override { closeReader(); }

    void openReader()
    {
        // O_NONBLOCK lets the read end open at once without waiting for a writer, and makes reads
        // on an empty pipe return at once rather than block.
        reader_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader_, 0);
    }
    void closeReader()
    {
        if (reader_ >= 0)
            close(reader_);
        reader_ = -1;
    }
    // Everything the pipe holds now.
    std::string drain()
    {
        std::string out;
        char buffer[4096];
        ssize_t n;
        // The loop stops on 0 (no writer holds the pipe) or on -1 (empty, EAGAIN while a writer is
        // still open), so drain returns only what is buffered now.
        while ((n = read(reader_, buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<size_t>(n));
        return out;
    }

    testsupport::TempDir dir_;
    // Members are initialised in declaration order, so dir_ must stay declared before path_ for
    // file() to have a directory.
    std::string path_ = dir_.file("fifo");
    int reader_ = -1;
};

TEST_F(BufferedFifoWriterTest, HelloIsOneJsonLine)
{
    openReader();
    BufferedFifoWriter writer(path_);
    EXPECT_TRUE(writer.sendHello("src"));
    EXPECT_TRUE(writer.sendHello("a\"b"));
    // The quote inside the source value is escaped with a backslash, so each hello stays one valid
    // JSON line.
    EXPECT_EQ(drain(), "{ \"msg\": \"hello\", \"source\": \"src\"}\n{ \"msg\": \"hello\", \"source\": \"a\\\"b\"}\n");
}

TEST_F(BufferedFifoWriterTest, WithoutReaderKeepsOrDropsAndQueuedLeaveOldestFirst)
{
    BufferedFifoWriter writer(path_);
    testsupport::LogCapture cap(BasicLog::TRACE);
    // With no reader, a message marked to keep is queued and one not marked is dropped; both calls
    // report false, leaving 2 queued.
    EXPECT_FALSE(writer.sendMessage("one\n", true));
    EXPECT_FALSE(writer.sendMessage("lost\n", false));
    EXPECT_FALSE(writer.sendMessage("two\n", true));
    EXPECT_EQ(writer.queuedCount(), 2u);
    const std::string dest = "dest=" + path_;
    EXPECT_EQ(cap.lines(), (std::vector<std::string> {"TRACE cannot open fifo: " + dest + " reason=buffered",
                                                      "TRACE cannot open fifo: " + dest + " reason=dropped",
                                                      "TRACE cannot open fifo: " + dest + " reason=buffered"}));

    openReader();
    // A successful send first flushes the queue, so the pipe holds one, two, three in that order
    // and the queue is left empty.
    EXPECT_TRUE(writer.sendMessage("three\n", false));
    EXPECT_EQ(drain(), "one\ntwo\nthree\n");
    EXPECT_EQ(writer.queuedCount(), 0u);

    // The same through retryPending, after the reader went away and came back.
    closeReader();
    EXPECT_FALSE(writer.sendMessage("four\n", true));
    openReader();
    writer.retryPending();
    EXPECT_EQ(drain(), "four\n");
}

TEST_F(BufferedFifoWriterTest, AReaderThatLeftIsAFailedWriteNotASignal)
{
    openReader();
    BufferedFifoWriter writer(path_);
    ASSERT_TRUE(writer.sendMessage("first\n", true));
    closeReader();
    testsupport::LogCapture cap(BasicLog::TRACE);
    // Without care the write raises SIGPIPE and ends the test program here.
    EXPECT_FALSE(writer.sendMessage("second\n", true));
    EXPECT_EQ(cap.count("TRACE", "failed to write message"), 1);
    EXPECT_EQ(writer.queuedCount(), 1u);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));

    openReader();
    writer.retryPending();
    EXPECT_EQ(drain(), "second\n");
}

TEST_F(BufferedFifoWriterTest, QueueKeepsTheNewestMessages)
{
    BufferedFifoWriter writer(path_);
    testsupport::LogCapture cap;
    const size_t extra = 5;
    // Messages are the numbers 0 up to kMaxQueued+4; the 5 oldest are pushed out, and the warning
    // is logged once, not once per drop.
    for (size_t i = 0; i < BufferedFifoWriter::kMaxQueued + extra; ++i)
        writer.sendMessage(std::to_string(i) + "\n", true);
    EXPECT_EQ(writer.queuedCount(), BufferedFifoWriter::kMaxQueued);
    EXPECT_EQ(cap.count("WARNING", "fifo queue full, dropping oldest messages"), 1);

    openReader();
    writer.retryPending();
    const std::string out = drain();
    // With extra at 5, the first line left is "5\n", two bytes; the last five bytes hold the
    // newest number, kMaxQueued+4, which must have four digits for this check.
    EXPECT_EQ(out.substr(0, 2), std::to_string(extra) + "\n");
    EXPECT_EQ(out.substr(out.size() - 5), std::to_string(BufferedFifoWriter::kMaxQueued + extra - 1) + "\n");
}

TEST_F(BufferedFifoWriterTest, GivesUpAfterTenSecondsWithoutRoom)
{
    testsupport::FakeClock clock;
    openReader();
    BufferedFifoWriter writer(path_);
    testsupport::LogCapture cap;
    std::atomic<bool> done {false};
    bool written = true;
    // More than the pipe holds, and the reader never reads.
    std::thread sender([&] {
        // 256 KiB plus a newline is more than the pipe buffers, so the write stalls; the loop
        // moves the fake clock 2 s every 50 ms, so the ten-second limit passes without a real
        // wait.
        written = writer.sendMessage(std::string(256 * 1024, 'x') + "\n", true);
        done = true;
    });
    while (!done) {
        clock.advance(2'000'000);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    sender.join();
    EXPECT_FALSE(written);
    EXPECT_EQ(cap.count("ERROR", "BufferedFifoWriter::doWrite: timed out"), 1);
    // The message was marked to keep, so after the timeout it stays queued for a later retry.
    EXPECT_EQ(writer.queuedCount(), 1u);
}

TEST_F(BufferedFifoWriterTest, OpensOnlyThisUsersOwnPipe)
{
    const std::string wide = dir_.file("wide");
    // umask is cleared so the pipe really gets mode 0666, then restored so later files are
    // unaffected.
    const mode_t old = umask(0);
    ASSERT_EQ(mkfifo(wide.c_str(), 0666), 0);
    umask(old);
    const int widelyOpen = open(wide.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(widelyOpen, 0);
    BufferedFifoWriter writer(wide);
    // The writer owns this pipe and can send, and afterwards the pipe's mode has been narrowed
    // from 0666 to 0600.
    EXPECT_TRUE(writer.sendMessage("x\n", false));
    struct stat st;
    ASSERT_EQ(stat(wide.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    close(widelyOpen);

    // A link to a pipe is not the pipe.
    const std::string link = dir_.file("link");
    // The reader is open on the pipe the link points to, yet the send through the link still
    // fails.
    ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
    openReader();
    EXPECT_FALSE(BufferedFifoWriter(link).sendMessage("x\n", false));

    if (geteuid() != 0)
        GTEST_SKIP() << "handing the pipe to another user needs root";
    // The pipe is handed to another user's id while the reader is open; the writer refuses it, and
    // the empty drain shows nothing reached the pipe.
    ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(BufferedFifoWriter(path_).sendMessage("x\n", false));
    EXPECT_EQ(drain(), "");
}

} // namespace
