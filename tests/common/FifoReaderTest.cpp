#include "common/FifoReader.h"
#include "common/BufferedFifoWriter.h"
#include "common/FifoLineBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "../../tools/DatagramRecorder.h"
#include "common/HbClient.h"
#include "common/HostServices.h"
#include "support/FakeClock.h"
#include "support/FifoLine.h"
#include "support/FifoTestReader.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using namespace std::string_literals;
using testsupport::FifoTestReader;

struct Split {
    std::vector<std::string> lines;
    std::vector<size_t> dropped;
};

Split split(const std::vector<std::string>& chunks, size_t bound)
{
    Split out;
    FifoLineBuffer buffer(bound);
    for (const std::string& chunk : chunks)
        buffer.feed(
            chunk.data(), chunk.size(), [&](const std::string& line) { out.lines.push_back(line); },
            [&](size_t length) { out.dropped.push_back(length); });
    return out;
}

TEST(FifoLineBufferTest, SplitsLinesDropsNulsAndOversizedLines)
{
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        std::vector<size_t> dropped;
    };
    const Case cases[] = {
        {{"ab", "c\n"}, {"abc"}, {}},
        {{"a\0b\n"s}, {"ab"}, {}},
        {{"x\n\n"}, {"x", ""}, {}},
        {{"tail"}, {}, {}},
        // The bound is 4 bytes: a line of 4 passes, a longer one is skipped to
        // its line feed and the next line is read.
        {{"abcd\n"}, {"abcd"}, {}},
        {{"abcdefg\nok\n"}, {"ok"}, {7}},
        {{"abc", "de", "f\nz\n"}, {"z"}, {6}},
        {{"ab\0\0\0cd\n"s}, {"abcd"}, {}},
        {{"abcdef\nghijkl\nmn\n"}, {"mn"}, {6, 6}},
    };
    for (const Case& c : cases) {
        const Split s = split(c.chunks, 4);
        EXPECT_EQ(s.lines, c.lines) << c.chunks[0];
        EXPECT_EQ(s.dropped, c.dropped) << c.chunks[0];
    }
}

// Each test gets a directory, an application configuration in it and a lock
// directory of its own, so no fixed path of the host is touched.
class FifoReaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static testsupport::TempDir locks;
        setenv("QVR_LOCK_DIR", locks.path().c_str(), 1);
    }

    void SetUp() override
    {
        HostServices services;
        services.appConfPath = [this] { return dir_.file("app.conf"); };
        installHostServices(services);
    }

    // Opens the writing end, waiting for the reader to have made the pipe
    // and opened it.
    int openWriter()
    {
        const bool made = waitFor([&] {
            struct stat st;
            return lstat(path_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == geteuid();
        });
        if (!made) {
            ADD_FAILURE() << "the reader made no FIFO of its own";
            return -1;
        }
        const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        return fd;
    }

    static void send(int fd, const std::string& bytes)
    {
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Polls the condition for at most 10 s.
    template <typename Condition>
    static bool waitFor(Condition condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    testsupport::TempDir dir_;
    std::string path_ = dir_.file("test-fifo");
};

TEST_F(FifoReaderTest, ReplacesWhatIsNotItsOwnFifo)
{
    struct Case {
        const char* name;
        std::function<void()> make;
        bool needsRoot;
    };
    const std::string target = dir_.write("target", "");
    const Case cases[] = {
        {"regular file", [&] { dir_.write("test-fifo", "stale\n"); }, false},
        {"link", [&] { ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0); }, false},
        {"foreign fifo",
         [&] {
             ASSERT_EQ(mkfifo(path_.c_str(), 0666), 0);
             ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && geteuid() != 0)
            continue;
        unlink(path_.c_str());
        c.make();
        FifoTestReader reader("fifo-test", path_);
        ASSERT_TRUE(reader.run());
        const int fd = openWriter();
        send(fd, "hi\n");
        close(fd);
        EXPECT_EQ(reader.waitForLines(1), std::vector<std::string> {"hi"}) << c.name;
        struct stat st;
        ASSERT_EQ(lstat(path_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
        EXPECT_EQ(st.st_uid, geteuid()) << c.name;
        EXPECT_EQ(testsupport::readFile(target), "") << c.name;
    }
}

// The tests hand the daemons their lines one writer at a time. A writer that
// opens while the reader is leaving, between the previous writer's end and
// the reopen, must still get its line through, in order (a plain open, write
// and close lost about 1 line in 70 here, or died of SIGPIPE).
TEST_F(FifoReaderTest, EachOfManyWritersInARowGetsItsLineThrough)
{
    FifoTestReader reader("fifo-test", path_);
    ASSERT_TRUE(reader.run());
    std::vector<std::string> sent;
    for (int i = 0; i < 1000; ++i) {
        sent.push_back(std::to_string(i));
        ASSERT_TRUE(testsupport::writeFifoLine(path_, sent.back(), std::chrono::seconds(10))) << i;
    }
    EXPECT_EQ(reader.waitForLines(sent.size()), sent);
}

TEST_F(FifoReaderTest, ReadsTheLinesOfEachWriter)
{
    testsupport::LogCapture cap(BasicLog::TRACE);
    FifoTestReader reader("fifo-test", path_);
    ASSERT_TRUE(reader.run());
    EXPECT_TRUE(reader.isRunning());

    int fd = openWriter();
    send(fd, "ab");
    send(fd, "c\n");
    send(fd, "a\0b\n"s);
    send(fd, "x\n\n");
    EXPECT_EQ(reader.waitForLines(4), (std::vector<std::string> {"abc", "ab", "x", ""}));
    // A last line without its line feed goes with its writer.
    send(fd, "partial");
    close(fd);
    ASSERT_TRUE(waitFor([&] { return cap.count("TRACE", "remote process closed fifo pipe") == 1; }));

    fd = openWriter();
    send(fd, "next\n");
    close(fd);
    EXPECT_EQ(reader.waitForLines(5), (std::vector<std::string> {"abc", "ab", "x", "", "next"}));

    reader.shutDown();
    EXPECT_FALSE(reader.isRunning());
    EXPECT_EQ(cap.count("INFO", "fifo disconnect - closing fd_in"), 1);
    EXPECT_EQ(cap.count("TRACE", "thread is exiting"), 1);
}

TEST_F(FifoReaderTest, DropsALineOverTheBoundAndReadsTheNext)
{
    testsupport::LogCapture cap;
    FifoTestReader reader("fifo-test", path_);
    ASSERT_TRUE(reader.run());
    const int fd = openWriter();
    send(fd, "first\n" + std::string(FifoReader::kMaxLineBytes + 1, 'x') + "\nafter\n");
    close(fd);
    EXPECT_EQ(reader.waitForLines(2), (std::vector<std::string> {"first", "after"}));
    EXPECT_EQ(cap.lines(), std::vector<std::string> {"WARNING line too long, dropped: name=fifo-test size=1048577 "
                                                     "limit=1048576"});
}

TEST_F(FifoReaderTest, WritesFromBufferedWriterArriveInOrder)
{
    FifoTestReader reader("fifo-test", path_);
    ASSERT_TRUE(reader.run());
    BufferedFifoWriter writer(path_);
    writer.sendHello("src");
    // The hello waits in the queue until the reader has made and opened the pipe.
    ASSERT_TRUE(waitFor([&] {
        writer.retryPending();
        return writer.queuedCount() == 0;
    }));
    EXPECT_TRUE(writer.sendMessage("{\"msg\":\"apply\"}\n", false));
    EXPECT_EQ(reader.waitForLines(2),
              (std::vector<std::string> {"{ \"msg\": \"hello\", \"source\": \"src\"}", "{\"msg\":\"apply\"}"}));
}

// A reader that holds the pipe open without reading makes the writer give up
// in the middle of a 100 KiB message (the pipe takes 64 KiB). The test keeps
// a writing end of its own, so the reader sees no end of file between the
// writer's attempts, as when the writer comes back before the reader reads.
// Whatever the writer does next, the reader gets whole messages only.
TEST_F(FifoReaderTest, AMessageCutShortByAStalledReaderIsFinishedOrDropped)
{
    struct Case {
        const char* name;
        bool keep;
        bool writerStays; // false: the writer goes away after giving up
        std::vector<size_t> lineSizes;
    };
    const std::string big(100 * 1024, 'm');
    const Case cases[] = {
        {"kept, then retried", true, true, {big.size(), 5}},
        {"not kept", false, true, {big.size(), 5}},
        {"writer gone", true, false, {5}},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture cap(BasicLog::TRACE);
        unlink(path_.c_str());
        ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
        const int stalled = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int otherWriter = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(stalled, 0);
        ASSERT_GE(otherWriter, 0);
        auto writer = std::make_unique<BufferedFifoWriter>(path_);
        {
            testsupport::FakeClock clock;
            std::atomic<bool> done {false};
            bool written = true;
            std::thread sender([&] {
                written = writer->sendMessage(big + "\n", c.keep);
                done = true;
            });
            while (!done) {
                clock.advance(2'000'000);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            sender.join();
            ASSERT_FALSE(written) << c.name;
        }

        // The stalled end leaves once the reader has opened the pipe and taken
        // the part that is in it.
        FifoTestReader reader("fifo-test", path_);
        ASSERT_TRUE(reader.run());
        ASSERT_TRUE(waitFor([&] {
            int queued = -1;
            return ioctl(stalled, FIONREAD, &queued) == 0 && queued == 0;
        })) << c.name;
        close(stalled);
        if (c.writerStays) {
            writer->retryPending();
        } else {
            writer.reset();
            close(otherWriter);
            ASSERT_TRUE(waitFor([&] { return cap.count("TRACE", "remote process closed fifo pipe") == 1; })) << c.name;
            writer = std::make_unique<BufferedFifoWriter>(path_);
        }
        if (c.writerStays) {
            EXPECT_TRUE(writer->sendMessage("after\n", false)) << c.name;
        } else {
            // The reader opens the pipe again after its writers left; until
            // then a new writer finds no reader (a dropped message, so no copy).
            EXPECT_TRUE(waitFor([&] { return writer->sendMessage("after\n", false); })) << c.name;
        }
        if (c.writerStays)
            close(otherWriter);
        const std::vector<std::string> lines = reader.waitForLines(c.lineSizes.size());
        std::vector<size_t> sizes;
        for (const std::string& line : lines)
            sizes.push_back(line.size());
        EXPECT_EQ(sizes, c.lineSizes) << c.name;
        if (sizes == c.lineSizes) {
            EXPECT_EQ(lines.back(), "after") << c.name;
            EXPECT_TRUE(lines.size() == 1 || lines.front() == big) << c.name;
        }
    }
}

TEST_F(FifoReaderTest, HeartbeatRateComesFromTheApplicationConfiguration)
{
    struct Case {
        const char* config;
        int64_t interval;
    };
    const Case cases[] = {
        {nullptr, 10}, {"named_pipe_heartbeat_interval=30\n", 30}, {"named_pipe_heartbeat_interval = soon\n", 0}};
    for (const Case& c : cases) {
        if (c.config)
            dir_.write("app.conf", c.config);
        EXPECT_EQ(FifoReader("r", path_).heartbeatInterval(), c.interval) << (c.config ? c.config : "none");
    }

    DatagramRecorder watchdog;
    ASSERT_TRUE(watchdog.bind("127.0.0.1", 0));
    HbClient::init("idcore", "127.0.0.1", watchdog.port());
    dir_.write("app.conf", "named_pipe_heartbeat_interval=30\n");
    FifoTestReader reader("hipconfig-rd", path_);
    ASSERT_TRUE(reader.run());
    std::string datagram;
    bool registered = false;
    while (!registered && watchdog.receive(datagram, 5000))
        registered = datagram == "register\n{\"service\":\"idcore\",\"thread\":\"hipconfig-rd\",\"rate\":\"30\"}\0"s;
    EXPECT_TRUE(registered);
    reader.shutDown();
    HbClient::unregisterService();
}

double cpuSeconds()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A pipe that cannot be made, a reader without writers and a writer without
// a reader all wait instead of spinning.
TEST_F(FifoReaderTest, IdleChannelsDoNotSpin)
{
    testsupport::LogCapture cap;
    FifoTestReader broken("fifo-broken", dir_.file("missing/dir/fifo"));
    FifoTestReader waiting("fifo-waiting", path_);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(broken.run());
    ASSERT_TRUE(waiting.run());
    BufferedFifoWriter writer(dir_.file("no-reader"));
    ASSERT_EQ(mkfifo(dir_.file("no-reader").c_str(), 0600), 0);

    const double before = cpuSeconds();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        writer.sendMessage("queued\n", true);
        writer.retryPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto stop = std::chrono::steady_clock::now();
    EXPECT_LT(cpuSeconds() - before, 0.2);
    // At most one failed attempt per second of the window as it lasted, and
    // the first at once: a late test only widens the window.
    const auto failed = cap.times("ERROR", "could not create named pipe");
    const long inWindow = std::count_if(failed.begin(), failed.end(), [&](auto at) { return at <= stop; });
    EXPECT_LE(inWindow, std::chrono::duration_cast<std::chrono::seconds>(stop - start).count() + 1);
    EXPECT_GE(failed.size(), 2u);
    EXPECT_TRUE(waiting.lines().empty());
}

} // namespace
