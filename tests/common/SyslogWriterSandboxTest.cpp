/*
 * Drives a syslog writer and a syslog emitter inside a child process against a fake system log. It
 * then compares the entries the child prints with the exact lines expected, priority prefix
 * included.
 */
#include "common/SyslogWriter.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "common/Emitters.h"
#include "support/ChildProcess.h"
#include "support/FakeSystemLog.h"

namespace {

using testsupport::FakeSystemLog;

class SyslogWriterSandboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
    }
};

TEST_F(SyslogWriterSandboxTest, ProcessIdentityOpensTheLogAndOthersTagTheirText)
{
    // The child's exit status, its standard error and the entries it prints all come back in
    // result.
    auto result = testsupport::runInChild([] {
        FakeSystemLog log;
        SyslogWriter* monitor = syslog_writer_create("route_monitor");
        {
            BasicLog::SyslogEmitter emitter("idcore");
            BasicLog::LogMessage m;
            m.level = BasicLog::INFO;
            strcpy(m.text, "connected");
            m.keys.add("peer");
            // The newline in this value comes out as a space, so the forged priority after it
            // stays inside the one entry.
            m.values.add("10.0.0.1\n<9>forged");
            emitter.emit(m);
            syslog_writer_write(monitor, BasicLog::ERROR, "link down");
            // A null level is logged at info priority. The empty text and the null writer below
            // add no entry at all.
            syslog_writer_write(monitor, nullptr, "null level");
            syslog_writer_write(monitor, BasicLog::ERROR, "");
            syslog_writer_write(nullptr, BasicLog::ERROR, "no writer");
        }
        syslog_writer_destroy(monitor);
        syslog_writer_destroy(nullptr);

        // An empty name makes the writer put <appname unavailable> where the name would go.
        SyslogWriter* unnamed = syslog_writer_create("");
        syslog_writer_write(unnamed, BasicLog::WARNING, "after close");
        syslog_writer_destroy(unnamed);
        log.printEntries();
    });
    EXPECT_EQ(0, result.exitStatus) << result.err;
    // Each priority is the user facility 8 plus a severity: info 6 gives <14>, error 3 gives <11>
    // and warning 4 gives <12>.
    EXPECT_EQ(std::string("<14>idcore: [INFO]  connected: peer=10.0.0.1 <9>forged\n"
                          "<11>idcore: route_monitor: link down\n"
                          "<14>idcore: route_monitor: null level\n"
                          // Once the emitter has closed the log, the C library
                          // names the entries after the program.
                          "<12>") +
                  program_invocation_short_name + ": <appname unavailable>: after close\n",
              result.out);
}

} // namespace
