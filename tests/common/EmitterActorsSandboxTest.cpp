/*
 * Runs a syslog emitter actor as root in a forked child, with a fake system log catching its
 * entries. The test configures subsystem and category, starts the actor, emits one warning with a
 * parameter, and shuts the actor down. It then checks the printed entry: its priority, the program
 * tag, the subsystem and category labels, and that a newline inside a parameter value is flattened
 * so it cannot begin a second entry.
 */
#include "common/EmitterFactory.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>

#include "common/Emitter.h"
#include "support/ChildProcess.h"
#include "support/FakeSystemLog.h"

namespace {

struct Config : qvrsvc::ActorConfig {
    std::string name() const override { return "audit"; }
    std::string type() const override { return "syslog_emitter"; }
};

TEST(EmitterActorsSandboxTest, SyslogActorTagsEntriesWithSubsystemAndCategory)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    auto result = testsupport::runInChild([] {
        testsupport::FakeSystemLog log;
        Config config;
        std::unique_ptr<qvrsvc::Actor> actor(emitterFactory().create(&config));
        actor->setConfig("subsystem", "qvr");
        actor->setConfig("category", "audit");
        // Distinct exit codes 3 and 4 tell a failed setup apart from a shutdown that did not
        // finish, and both show up in exitStatus.
        if (!actor->verifyConfig() || !actor->asyncStartup())
            _exit(3);
        BasicLog::LogMessage m;
        m.level = BasicLog::WARNING;
        strcpy(m.text, "peer rejected");
        m.keys.add("peer");
        // The value carries a newline followed by text shaped like a priority tag; the expected
        // entry shows the newline turned into a blank on the same line.
        m.values.add("10.0.0.1\n<9>forged");
        dynamic_cast<BasicLog::Emitter*>(actor->getInterface("log_emitter"))->emit(m);
        actor->asyncShutdown();
        if (!actor->asyncPoll())
            _exit(4);
        log.printEntries();
    });
    EXPECT_EQ(0, result.exitStatus) << result.err;
    // The C library tags the entries with the program's name.
    EXPECT_EQ(std::string("<12>") + program_invocation_short_name +
                  ": qvr: audit: [WARNING]  peer rejected: peer=10.0.0.1 <9>forged\n",
              result.out);
}

} // namespace
