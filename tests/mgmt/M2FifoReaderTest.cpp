// The command pipe of the management client: served only from a private run
// directory, "reconnect" handled by the reader, every other line handed to
// the command dispatcher as it came.
#include "mgmt/M2FifoReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "mgmt/M2Client.h"
#include "mgmt/M2MsgHandler.h"
#include "support/LogCapture.h"
#include "support/ProgramPaths.h"
#include "support/WaitFor.h"

namespace {

const char kIgnored[] = "ignoring reconnect request because nkm2 is not connected to MAP";
const char kReconnecting[] = "re-connecting to MAP...";

// Each test works in the program directory, whose mode the first test changes and then sets back
// to 0700.
class M2FifoReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = testsupport::programPaths().path();
        // A reconnect is refused at once: the connection never gets a session.
        std::ofstream(dir + "/mapconfig.static") << "map_uri=https://127.0.0.1:1\n";
    }

    std::string dir;
};

TEST_F(M2FifoReaderTest, IsNotServedFromARunDirectoryOthersCanWrite)
{
    M2FifoReader reader;
    EXPECT_EQ(dir + "/nkm2-fifo", reader.path());
    // Every mode here lets the group or others write. In each case run fails, and no pipe is left
    // behind.
    for (mode_t mode : {0777, 0770, 0702}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(0, chmod(dir.c_str(), mode));
        EXPECT_FALSE(reader.run());
        EXPECT_FALSE(std::filesystem::exists(reader.path()));
    }
    // Restores the private mode so later tests can serve the pipe.
    ASSERT_EQ(0, chmod(dir.c_str(), 0700));
}

TEST_F(M2FifoReaderTest, ALineOtherThanReconnectReachesTheDispatcherUnchanged)
{
    ASSERT_EQ(0, chmod(dir.c_str(), 0700));
    testsupport::LogCapture capture(BasicLog::TRACE);
    M2MsgHandler::getInstance().start();
    M2FifoReader reader;
    ASSERT_TRUE(reader.run());
    int fd = -1;
    // Opening a FIFO for writing with O_NONBLOCK fails until some process has it open for reading,
    // so this retries until the reader's side is open.
    ASSERT_TRUE(testsupport::waitFor([&] {
        fd = open(reader.path().c_str(), O_WRONLY | O_NONBLOCK);
        return fd >= 0;
    }));
    struct stat st {};
    ASSERT_EQ(0, lstat(reader.path().c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // The pipe must be a FIFO with mode 0600, owned by the effective user.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(geteuid(), st.st_uid);

    // Written as the dispatcher logs a message: members in name order.
    const std::string line = R"({"detail":{"a":[1,"x"]},"msg":"status"})";
    const std::string text = line + "\n";
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    close(fd);
    // The dispatcher logs the line as its single text parameter, so a match shows the line arrived
    // byte for byte.
    EXPECT_TRUE(testsupport::waitFor([&] {
        for (const testsupport::CapturedLog& record : capture.messages())
            if (record.text == "M2MsgHandler received message" && record.params.size() == 1 &&
                record.params[0] == "text=" + line)
                return true;
        return false;
    })) << ::testing::PrintToString(capture.lines());
    // The reader is shut down before the dispatcher it feeds is stopped.
    reader.shutDown();
    M2MsgHandler::getInstance().stop();
}

TEST_F(M2FifoReaderTest, ReconnectWhileDisconnectedOnlyWithForceAsTheBooleanTrue)
{
    struct Case {
        const char* line;
        bool reconnects;
    };
    // Only the JSON boolean true counts as force; the string "true" and false are ignored like a
    // missing force, each with one DEBUG line.
    for (const Case& c :
         {Case {R"({"msg":"reconnect"})", false}, Case {R"({"msg":"reconnect","force":"true"})", false},
          Case {R"({"msg":"reconnect","force":false})", false}, Case {R"({"msg":"reconnect","force":true})", true}}) {
        SCOPED_TRACE(c.line);
        testsupport::LogCapture capture(BasicLog::DEBUG);
        M2FifoReader reader;
        reader.newMessage(c.line);
        EXPECT_EQ(c.reconnects ? 0 : 1, capture.count("DEBUG", kIgnored));
        EXPECT_EQ(c.reconnects ? 1 : 0, capture.count("INFO", kReconnecting));
        // Disconnects after each case so a reconnect started by one case does not carry into the
        // next.
        M2Client::getInstance().disconnect(false);
    }
}

} // namespace
