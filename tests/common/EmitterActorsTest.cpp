/*
 * Tests the factory that maps an actor config's type name to an emitter actor, and the actors'
 * config checks and startup and shutdown cycle. It also tests the rotating file emitter's file
 * names, rotation and removal of old files. The helpers build actors through the factory, reach
 * their log_emitter interface, and turn calendar fields into UTC microseconds. The fixture pins
 * the time zone to UTC, starts file emitters in a temporary directory and backdates files.
 * FakeClock sets the wall time, so file names and slot changes are fixed.
 */
#include "common/EmitterActors.h"
#include "common/EmitterFactory.h"
#include "common/RotatedFileEmitterActor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <sys/time.h>

#include "common/FileUtils.h"
#include "support/ChildProcess.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/ScopedTimeZone.h"
#include "support/TempDir.h"

namespace {

struct EmitterConfig : qvrsvc::ActorConfig {
    EmitterConfig(std::string n, std::string t) : name_(std::move(n)), type_(std::move(t)) {}
    std::string name() const override { return name_; }
    std::string type() const override { return type_; }
    std::string name_;
    std::string type_;
};

std::unique_ptr<qvrsvc::Actor> create(const EmitterConfig& config)
{
    // The factory gives null for an unknown type; wrapping it lets tests check the result as a
    // boolean.
    return std::unique_ptr<qvrsvc::Actor>(emitterFactory().create(&config));
}

BasicLog::Emitter* emitterOf(qvrsvc::Actor& actor)
{
    // dynamic_cast yields null when the actor has no such interface or it is not an Emitter.
    return dynamic_cast<BasicLog::Emitter*>(actor.getInterface("log_emitter"));
}

int64_t utcMicros(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm reads the fields as UTC whatever TZ says; its seconds are scaled to microseconds, the
    // unit Clock uses.
    return static_cast<int64_t>(timegm(&t)) * 1'000'000;
}

// Local standard time is UTC in these tests, so file names read as the clock.
class EmitterActorsTest : public ::testing::Test {
protected:
    // This is declared first, so it is destroyed last and keeps UTC in force until the other
    // members are gone.
    testsupport::ScopedTimeZone utc_ {"UTC"};

    // A started file emitter writing into the temporary directory.
    std::unique_ptr<qvrsvc::Actor> fileEmitter(const char* interval, const char* prefix = "app-")
    {
        auto actor = create(fileConfig_);
        EXPECT_EQ(actor->setConfig("dir", dir_.path()), qvrsvc::ACTOR_CONFIG_TAKEN);
        EXPECT_EQ(actor->setConfig("prefix", prefix), qvrsvc::ACTOR_CONFIG_TAKEN);
        EXPECT_EQ(actor->setConfig("interval", interval), qvrsvc::ACTOR_CONFIG_TAKEN);
        EXPECT_TRUE(actor->verifyConfig());
        EXPECT_TRUE(actor->asyncStartup());
        return actor;
    }

    std::string writeFile(const std::string& name, int64_t mtimeMicros)
    {
        const std::string path = dir_.write(name, "old\n");
        struct timeval times[2];
        // Access and modification times are both set to the whole second of the given time.
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(mtimeMicros / 1'000'000);
        times[0].tv_usec = times[1].tv_usec = 0;
        EXPECT_EQ(utimes(path.c_str(), times), 0);
        return path;
    }

    testsupport::TempDir dir_;
    EmitterConfig fileConfig_ {"logfile", "file_emitter"};
};

TEST_F(EmitterActorsTest, FactoryBuildsEachTypeByItsExactName)
{
    StringList names;
    emitterFactory().typeNames(names);
    // The factory lists five types in the same order as the classes array; only the fifth,
    // file_emitter, also offers logfile_emitter.
    ASSERT_EQ(names.size(), 5);
    const char* classes[] = {"NullEmitter", "StdoutEmitter", "StderrEmitter", "SyslogEmitter", "RotatedFileEmitter"};
    for (int i = 0; i < names.size(); ++i) {
        EmitterConfig config("a" + std::to_string(i), names.at(i));
        auto actor = create(config);
        ASSERT_TRUE(actor) << names.at(i);
        EXPECT_EQ(actor->name(), config.name_);
        ASSERT_NE(emitterOf(*actor), nullptr);
        EXPECT_STREQ(emitterOf(*actor)->name(), classes[i]);
        EXPECT_EQ(actor->getInterface("logfile_emitter") != nullptr, i == 4) << names.at(i);
        // Interface names are matched case-sensitively.
        EXPECT_EQ(actor->getInterface("Log_emitter"), nullptr);
        EXPECT_EQ(actor->setConfig("colour", "red"), qvrsvc::ACTOR_CONFIG_UNKNOWN_KEY);
        // A known key with a list value is rejected as unknown, just like an unknown key.
        EXPECT_EQ(actor->setConfig("dir", StringList()), qvrsvc::ACTOR_CONFIG_UNKNOWN_KEY);
    }
    EXPECT_EQ(names.at(4), "file_emitter");

    // Type names must match exactly: a different case, a trailing blank, an empty string or a
    // partial name all give null.
    for (const char* type : {"File_emitter", "file_emitter ", "", "emitter"}) {
        EmitterConfig config("x", type);
        EXPECT_FALSE(create(config)) << type;
    }

    auto file = create(fileConfig_);
    auto* rotated = dynamic_cast<RotatedFileEmitterActor*>(file.get());
    ASSERT_NE(rotated, nullptr);
    // Unconfigured defaults: an interval of one day in microseconds, the /etc/qvr/ directory and
    // an empty prefix.
    EXPECT_EQ(rotated->interval(), 86400000000);
    EXPECT_EQ(rotated->dir(), "/etc/qvr/");
    EXPECT_EQ(rotated->filePrefix(), "");
}

TEST_F(EmitterActorsTest, EveryActorStartsAndStops)
{
    StringList names;
    emitterFactory().typeNames(names);
    for (int i = 0; i < names.size(); ++i) {
        EmitterConfig config("a", names.at(i));
        auto actor = create(config);
        actor->setConfig("subsystem", "qvr");
        actor->setConfig("category", "test");
        ASSERT_TRUE(actor->verifyConfig()) << names.at(i);
        ASSERT_TRUE(actor->asyncStartup()) << names.at(i);
        // asyncPoll reports false while the actor runs and true once shutdown has finished.
        EXPECT_FALSE(actor->asyncPoll());
        actor->asyncShutdown();
        EXPECT_TRUE(actor->asyncPoll()) << names.at(i);
    }
}

TEST_F(EmitterActorsTest, FileIntervalMustBeAKnownDurationOfAtLeastOneMillisecond)
{
    struct Case {
        const char* interval;
        bool ok;
    };
    // A bare number has no unit, 500 usec is below one millisecond, and an unknown word is no
    // duration, so these three fail.
    const Case cases[] = {{"15 min", true}, {"1 ms", true}, {"15", false}, {"500 usec", false}, {"soon", false}};
    for (const Case& c : cases) {
        auto actor = create(fileConfig_);
        actor->setConfig("interval", c.interval);
        EXPECT_EQ(actor->verifyConfig(), c.ok) << c.interval;
    }
    auto actor = create(fileConfig_);
    // A prefix that climbs out of the directory is rejected.
    actor->setConfig("prefix", "../app-");
    EXPECT_FALSE(actor->verifyConfig());
}

TEST_F(EmitterActorsTest, SyslogActorNamesTheMissingField)
{
    EmitterConfig config("audit", "syslog_emitter");
    auto actor = create(config);
    testsupport::LogCapture cap;
    EXPECT_FALSE(actor->verifyConfig());
    actor->setConfig("subsystem", "qvr");
    EXPECT_FALSE(actor->verifyConfig());
    // Each verify reports only the first missing field: subsystem first, then category once
    // subsystem is set.
    EXPECT_EQ(cap.lines(),
              (std::vector<std::string> {"ERROR required config field not present: actor=audit field=subsystem",
                                         "ERROR required config field not present: actor=audit field=category"}));
    EXPECT_EQ(cap.messages()[0].logger, "basiclib");
}

TEST_F(EmitterActorsTest, FileNameFollowsTheInterval)
{
    testsupport::FakeClock clock(utcMicros(2021, 3, 3, 14, 3, 27));
    struct Case {
        const char* interval;
        const char* name;
    };
    // The name gets finer with the interval; for 15 min the name is the start of the slot holding
    // 14:03:27, so it shows 140000.
    const Case cases[] = {
        {"1 day", "app-20210303.log"},
        {"1 hour", "app-20210303-14.log"},
        {"1 min", "app-20210303-1403.log"},
        {"15 min", "app-20210303-140000.log"},
    };
    for (const Case& c : cases) {
        auto actor = fileEmitter(c.interval);
        emitterOf(*actor)->write(BasicLog::INFO, "[INFO x]", c.interval);
        std::string current;
        dynamic_cast<BasicLog::FileEmitterInterface*>(actor->getInterface("logfile_emitter"))->currentFile(current);
        EXPECT_EQ(current, dir_.file(c.name));
        EXPECT_EQ(testsupport::readFile(dir_.file(c.name)), std::string("[INFO x] ") + c.interval + "\n");
        actor->asyncShutdown();
        current = "?";
        dynamic_cast<BasicLog::FileEmitterInterface*>(actor->getInterface("logfile_emitter"))->currentFile(current);
        // After shutdown no file is current, and the call overwrites the "?" with an empty string.
        EXPECT_EQ(current, "");
    }
}

TEST_F(EmitterActorsTest, NewSlotOpensNewFileAndScrubsOnlyOwnOldFiles)
{
    // One second before the hour, so advancing the clock one second crosses into the next hourly
    // slot and a new file.
    testsupport::FakeClock clock(utcMicros(2021, 3, 3, 13, 59, 59));
    const int64_t day = 86'400'000'000;
    const int64_t now = Clock::wallMicros();
    // A file 31 days old is removed and one 29 days old stays; the names below stay at 40 days old
    // because they do not have this emitter's prefix-date-hour form.
    const std::string old31 = writeFile("app-20210131-10.log", now - 31 * day);
    const std::string old29 = writeFile("app-20210202-10.log", now - 29 * day);
    const std::string notOurs[] = {
        writeFile("hip.conf", now - 40 * day),
        writeFile("app-notes.log", now - 40 * day),
        writeFile("app-20210101.log", now - 40 * day), // a day file: not this emitter's form
        writeFile("app-20210101-10.log.gz", now - 40 * day),
        writeFile("other-20210101-10.log", now - 40 * day),
    };

    auto actor = fileEmitter("1 hour");
    auto* emitter = emitterOf(*actor);
    testsupport::LogCapture cap;
    emitter->write(BasicLog::INFO, "[INFO]", "first");
    clock.advance(1'000'000);
    emitter->write(BasicLog::INFO, "[INFO]", "second");
    emitter->write(BasicLog::INFO, "[INFO]", "third");

    EXPECT_EQ(testsupport::readFile(dir_.file("app-20210303-13.log")), "[INFO] first\n");
    EXPECT_EQ(testsupport::readFile(dir_.file("app-20210303-14.log")), "[INFO] second\n[INFO] third\n");
    EXPECT_FALSE(FileUtils::fileExists(old31));
    EXPECT_TRUE(FileUtils::fileExists(old29));
    for (const std::string& path : notOurs)
        EXPECT_TRUE(FileUtils::fileExists(path)) << path;
    EXPECT_EQ(cap.count("INFO", "removing outdated logfile"), 1);
}

TEST_F(EmitterActorsTest, ControlAndHighBytesAreWrittenHarmless)
{
    testsupport::FakeClock clock(utcMicros(2021, 3, 3, 14, 3, 0));
    auto actor = fileEmitter("1 day");
    // Tab and newline each become a blank and the high byte becomes '?', so the message stays on
    // one line.
    emitterOf(*actor)->write(BasicLog::INFO, "[INFO]", "a\tb\xe9\nc");
    EXPECT_EQ(testsupport::readFile(dir_.file("app-20210303.log")), "[INFO] a b? c\n");

    EmitterConfig out("o", "stdout_emitter");
    EmitterConfig err("e", "stderr_emitter");
    auto result = testsupport::runInChild([&] {
        emitterOf(*create(out))->write(BasicLog::INFO, "[INFO]", "x\ty\xe9");
        // The escape byte becomes a blank, so the screen-clearing sequence reaches stderr only as
        // plain text.
        emitterOf(*create(err))->write(BasicLog::ERROR, "[ERROR]", "\x1b[2Jz");
    });
    EXPECT_EQ(result.out, "[INFO] x y?\n");
    EXPECT_EQ(result.err, "[ERROR]  [2Jz\n");
}

TEST_F(EmitterActorsTest, UnopenableFileDropsTheMessageAndTheNextOneRetries)
{
    testsupport::FakeClock clock(utcMicros(2021, 3, 3, 14, 3, 0));
    // A directory in the way of the file.
    ASSERT_TRUE(FileUtils::makeDir(dir_.file("app-20210303.log"), 0750).isOk());
    auto actor = fileEmitter("1 day");
    emitterOf(*actor)->write(BasicLog::INFO, "[INFO]", "lost");
    ASSERT_TRUE(FileUtils::removeDir(dir_.file("app-20210303.log")).isOk());
    emitterOf(*actor)->write(BasicLog::INFO, "[INFO]", "kept");
    EXPECT_EQ(testsupport::readFile(dir_.file("app-20210303.log")), "[INFO] kept\n");
}

} // namespace
