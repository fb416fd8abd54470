/*
 * Tests the BasicLog library: log levels read from text and their names and syslog priorities,
 * invalid levels, the logger registry and its name normalisation, process-wide default levels, the
 * formatting of record parameters, truncation, the message queue and its bound, lazy evaluation of
 * disabled statements, the LogCapture handler, and the assert handler. Messages reach the tests
 * either through LogCapture, which takes over the synchronous handler of the shared input, or by
 * popping the queue directly under its lock. Tests that change process-wide state or end the
 * process run in a child.
 */
#include "common/BasicLog.h"
#include "common/LogInput.h"
#include "common/TimeUtils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/LogCapture.h"

using testsupport::LogCapture;

// Declares this file's logger; records from logger() report the logger name "test".
QVR_FILE_LOGGER("test")

namespace {

std::vector<std::string> names(const char* a, const char* b)
{
    return {a, b};
}

// Counts calls to counted, so a test can see whether the arguments of a log statement were
// evaluated at all.
int evaluations = 0;

const char* counted(const char* text)
{
    ++evaluations;
    return text;
}

} // namespace

// Null, blank and unknown text falls back to INFO; the level at the start of an already formatted
// line, such as "[WARNING ...]", is read back.
TEST(LogLevelTest, FromText)
{
    const struct {
        const char* text;
        const BasicLog::LogLevel* level;
    } cases[] = {
        {nullptr, BasicLog::INFO},
        {"", BasicLog::INFO},
        {"   ", BasicLog::INFO},
        {"bogus", BasicLog::INFO},
        {"INFORMATION", BasicLog::INFO},
        {"Errors", BasicLog::INFO},
        {"trace", BasicLog::TRACE},
        {"[DEBUG]", BasicLog::DEBUG},
        {"notice x", BasicLog::NOTICE},
        {"Warn", BasicLog::WARNING},
        {"warning", BasicLog::WARNING},
        {"ERR", BasicLog::ERROR},
        {"panic", BasicLog::FATAL},
        {"alert", BasicLog::FATAL},
        {"e~", BasicLog::ERROR},
        {"F~x", BasicLog::FATAL},
        {" t~", BasicLog::TRACE},
        {" e~", BasicLog::INFO},
        {"[WARNING 2021-03-03 14:03:07.123456] link down", BasicLog::WARNING},
        {"[ERROR 2021-03-03 14:03:07.123456] x", BasicLog::ERROR},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.level, loglevelFromText(c.text)) << (c.text ? c.text : "(null)");
}

TEST(LogLevelTest, NamesAndSyslogPriorities)
{
    const char* full[] = {"TRACE", "DEBUG", "INFO", "NOTICE", "WARNING", "ERROR", "FATAL"};
    const char* shortNames[] = {"T~", "D~", "I~", "N~", "W~", "E~", "F~"};
    // TRACE and DEBUG both map to syslog priority 7, and FATAL maps to 2; each full name must read
    // back as the same level.
    const int syslog[] = {7, 7, 6, 5, 4, 3, 2};
    for (int i = 0; i < 7; ++i) {
        const BasicLog::LogLevel* level = &BasicLog::levelTable[i];
        EXPECT_TRUE(loglevelIsValid(level));
        EXPECT_STREQ(full[i], loglevel_fullname(level));
        EXPECT_STREQ(shortNames[i], loglevel_shortname(level));
        EXPECT_EQ(syslog[i], loglevel_to_syslog(level));
        EXPECT_EQ(level, loglevelFromText(loglevel_fullname(level)));
    }
    EXPECT_LT(BasicLog::TRACE, BasicLog::FATAL);
}

// A level that is not in levelTable is invalid: each of the three accessors logs "invalid log
// level" on the basiclib logger, in call order, while the short name still comes from the struct
// and the syslog priority falls back to 6.
TEST(LogLevelTest, InvalidLevelFallsBackAndLogs)
{
    LogCapture cap;
    const BasicLog::LogLevel foreign {"X~", "FOREIGN", 1};
    const BasicLog::LogLevel* bogus = &foreign;
    EXPECT_FALSE(loglevelIsValid(nullptr));
    EXPECT_STREQ("X~", loglevel_shortname(bogus));
    EXPECT_STREQ("<log level>", loglevel_fullname(nullptr));
    EXPECT_EQ(6, loglevel_to_syslog(bogus));
    const auto logged = cap.messages();
    ASSERT_EQ(3u, logged.size());
    EXPECT_EQ("ERROR invalid log level", logged[0].line());
    EXPECT_EQ("basiclib", logged[0].logger);
    EXPECT_EQ("loglevel_shortname", logged[0].function);
    EXPECT_EQ("loglevel_fullname", logged[1].function);
    EXPECT_EQ("loglevel_to_syslog", logged[2].function);
}

TEST(LoggerRegistryTest, NormalisesNames)
{
    EXPECT_EQ(getLogger("Foo"), getLogger("x/y/Foo.cpp"));
    EXPECT_EQ("Foo", getLogger("x/y/Foo.cpp")->name());
    EXPECT_EQ("<anonymous logger>", getLogger(nullptr)->name());
    EXPECT_EQ(getLogger(nullptr), getLogger(""));

    const struct {
        const char* given;
        const char* normalised;
    } cases[] = {
        {"common/Foo.cpp", "Foo"}, {"a.h.c", "a"}, {".c", ".c"},       {"b.hpp", "b"}, {"dir/", ""},
        {"Foo.CPP", "Foo.CPP"},    {"m.m", "m"},   {"x.cc.h", "x.cc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.normalised, BasicLog::normalizeLoggerName(c.given)) << c.given;
}

// findLogger matches only normalised names that exist; loggerNames lists the twelve predefined
// loggers first, then the others in creation order, so the logger made here is last.
TEST(LoggerRegistryTest, FindsExactNamesAndListsInCreationOrder)
{
    EXPECT_EQ(nullptr, findLogger("RegistryOnly"));
    BasicLog::Logger* created = getLogger("src/RegistryOnly.cpp");
    EXPECT_EQ(created, findLogger("RegistryOnly"));
    EXPECT_EQ(nullptr, findLogger("RegistryOnly.cpp"));
    EXPECT_EQ(nullptr, findLogger(nullptr));

    StringList all;
    loggerNames(all);
    const char* first[] = {"control",  "peeradm", "plugin",    "idcore",    "basiclib", "map2",
                           "nkcommon", "ios",     "mapclient", "mapserver", "test",     "other"};
    ASSERT_GT(all.size(), 12);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(first[i], all.at(i));
    EXPECT_EQ("RegistryOnly", all.at(all.size() - 1));
    EXPECT_EQ(&LogSystem::instance().input(), created->input());
}

TEST(LoggerRegistryTest, DefaultLevelReachesOldAndNewLoggers)
{
    // The default level is process-wide; a fresh process shows the start state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the death-test child, so its changes to the default level never reach other tests;
    // _exit reports the verdict, and a foreign level resets the default to INFO.
    auto body = [] {
        BasicLog::Logger* old = getLogger("Old");
        bool ok = getDefaultLogLevel() == nullptr && old->level() == BasicLog::INFO &&
                  !old->isEnabled(BasicLog::DEBUG) && old->isEnabled(BasicLog::INFO) && old->isEnabled(nullptr);
        setDefaultLogLevel(BasicLog::DEBUG);
        BasicLog::Logger* fresh = getLogger("Fresh");
        ok = ok && getDefaultLogLevel() == BasicLog::DEBUG && old->isEnabled(BasicLog::DEBUG) &&
             fresh->isEnabled(BasicLog::DEBUG) && !fresh->isEnabled(BasicLog::TRACE);
        setLogLevel(BasicLog::ERROR);
        ok = ok && !old->isEnabled(nullptr) && fresh->level() == BasicLog::ERROR;
        const BasicLog::LogLevel foreign {"X~", "FOREIGN", 1};
        setDefaultLogLevel(&foreign);
        ok = ok && getDefaultLogLevel() == BasicLog::INFO && old->level() == BasicLog::INFO;
        _exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// Parameters keep their order and a repeated key appears twice; addHex prints 8 hex digits, so -1
// becomes ffffffff and 255 becomes 000000ff; addErrno adds errmsg and errno; the tab and the
// non-ASCII wide character print as '?', and null or empty wide strings add nothing.
TEST(LogRecordTest, StoresParametersInOrderAsText)
{
    LogCapture cap;
    errno = ENOENT;
    QVR_LOG_WARNING(logger(), "all kinds")
        .addParam("peer", "10.0.0.1")
        .addParam("port", 10500)
        .addLong("big", 1L << 40)
        .addHex("neg", -1)
        .addHex("small", 255)
        .addBool("up", false)
        .addLocation("at", "f.cpp", 7)
        .addErrno()
        .addWide("w", L"a\tb\x00e9")
        .addWide("none", nullptr)
        .addWide("blank", L"")
        .addParam("peer", "again");
    EXPECT_EQ(cap.lines(), std::vector<std::string> {"WARNING all kinds: peer=10.0.0.1 port=10500 big=1099511627776 "
                                                     "neg=ffffffff small=000000ff up=false at=f.cpp:7 "
                                                     "errmsg=No such file or directory errno=2 w=a?b? peer=again"});
    EXPECT_EQ("test", cap.messages()[0].logger);
    EXPECT_EQ("TestBody", cap.messages()[0].function);
}

// The 700-byte text is stored as its first 599 bytes.
TEST(LogRecordTest, CutsLongTextTo599Bytes)
{
    LogCapture cap;
    const std::string text(700, 'x');
    QVR_LOG_INFO(logger(), text);
    ASSERT_EQ(1u, cap.messages().size());
    EXPECT_EQ(std::string(599, 'x'), cap.messages()[0].text);
}

TEST(LogRecordTest, MessageCarriesLevelTimeAndSourceAndIsQueued)
{
    LogMessageQueue& queue = LogSystem::instance().queue();
    // Emptying the queue first makes the next pop return the message logged here; each popped
    // message is deleted by the caller.
    auto drain = [&] {
        ScopedLock guard(&queue);
        while (const BasicLog::LogMessage* m = queue.pop())
            delete m;
    };
    drain();
    const int64_t before = currentTimeMicros();
    QVR_LOG_NOTICE(logger(), "queued").addParam("k", "v");
    ScopedLock guard(&queue);
    const BasicLog::LogMessage* m = queue.pop();
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(nullptr, queue.pop());
    EXPECT_EQ(BasicLog::NOTICE, m->level);
    EXPECT_STREQ("queued", m->text);
    EXPECT_STREQ("test", m->logger);
    EXPECT_STREQ(__FILE__, m->file);
    EXPECT_GE(m->time, before);
    EXPECT_LE(m->time, currentTimeMicros());
    EXPECT_EQ("k", m->keys.at(0));
    EXPECT_EQ("v", m->values.at(0));
    delete m;
}

// Nobody drains the queue (no output thread): it keeps the newest records up
// to its bound, and the older ones are dropped and counted.
TEST(LogRecordTest, UndrainedQueueKeepsTheNewestUpToItsBound)
{
    // Loggers live as long as the process, so their input does too.
    static LogMessageQueue queue;
    // A bound of 4 with seven messages logged: the three oldest are dropped and counted, and four
    // through seven stay.
    static LogInput& input = *new LogInput(&queue, 4);
    BasicLog::Logger* own = input.getLogger("bounded");
    own->setDefaultLevel(BasicLog::INFO);
    const char* texts[] = {"one", "two", "three", "four", "five", "six", "seven"};
    for (const char* text : texts)
        QVR_LOG_INFO(own, text);
    EXPECT_EQ(input.droppedCount(), 3u);
    ScopedLock guard(&queue);
    for (const char* text : {"four", "five", "six", "seven"}) {
        const BasicLog::LogMessage* m = queue.pop();
        ASSERT_NE(nullptr, m);
        EXPECT_STREQ(text, m->text);
        delete m;
    }
    EXPECT_EQ(nullptr, queue.pop());
}

// At the disabled DEBUG level neither the text nor the addParam argument is evaluated, while the
// enabled INFO statement evaluates both.
TEST(LogStatementTest, DisabledStatementBuildsNothing)
{
    LogCapture cap;
    evaluations = 0;
    QVR_LOG_DEBUG(logger(), counted("hidden")).addParam("p", counted("x"));
    EXPECT_EQ(0, evaluations);
    QVR_LOG_INFO(logger(), counted("shown")).addParam("p", counted("x"));
    EXPECT_EQ(2, evaluations);
    EXPECT_EQ(cap.lines(), std::vector<std::string> {"INFO shown: p=x"});
}

// Each macro expands to one statement, so the else binds to the intended if without braces.
TEST(LogStatementTest, NestsInUnbracedIfElse)
{
    LogCapture cap(BasicLog::TRACE);
    for (bool flag : {true, false})
        if (flag)
            QVR_LOG_TRACE(logger(), "then");
        else
            QVR_LOG_ERROR(logger(), "else");
    EXPECT_EQ(cap.lines(), names("TRACE then", "ERROR else"));
}

// LogCapture replaces the handler while it lives and restores the previous one afterwards; count
// matches level and text, ignoring parameters, so the WARNING is not counted.
TEST(LogCaptureTest, CountsAndRestoresThePreviousHandler)
{
    int outerCalls = 0;
    LogInput::SyncHandler previous =
        LogSystem::instance().input().setSyncHandler([&](const BasicLog::LogMessage&) { ++outerCalls; });
    {
        LogCapture cap;
        QVR_LOG_ERROR(logger(), "error parsing message").addParam("msg", "{");
        QVR_LOG_ERROR(logger(), "error parsing message");
        QVR_LOG_WARNING(logger(), "error parsing message");
        EXPECT_EQ(2, cap.count("ERROR", "error parsing message"));
        EXPECT_EQ(0, outerCalls);
    }
    QVR_LOG_ERROR(logger(), "after");
    EXPECT_EQ(1, outerCalls);
    LogSystem::instance().input().setSyncHandler(std::move(previous));
}

// An installed handler returns to the caller; setting null restores the default.
TEST(AssertTest, InstalledHandlerReturnsToCaller)
{
    static std::string seen;
    setAssertHandler([](const char* file, int line, const char* message) {
        seen = std::string(file) + ":" + std::to_string(line) + ":" + message;
    });
    assertFailure("f.cpp", 7, "boom");
    setAssertHandler(nullptr);
    EXPECT_EQ("f.cpp:7:boom", seen);
}

TEST(AssertDeathTest, DefaultReportsAndRaisesSigill)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The default handler writes one line to stderr and raises SIGILL; the threadsafe style runs
    // the child from a fresh start.
    EXPECT_EXIT(assertFailure("f.cpp", 7, "boom"), ::testing::KilledBySignal(SIGILL),
                "^assert error, f\\.cpp line 7, \"boom\" \n$");
}

TEST(AssertDeathTest, DefaultWritesExactLineAndLogsItAtError)
{
    // The child's handler echoes each logged record to stderr, so stderr shows both the assert
    // line and its ERROR log entry from basiclib; a null file and a null message print
    // placeholders.
    auto result = testsupport::runInChild([] {
        LogSystem::instance().input().setSyncHandler([](const BasicLog::LogMessage& m) {
            fprintf(stderr, "logged %s %s %s|%s", loglevel_fullname(m.level), m.logger, m.function, m.text);
        });
        assertFailure(nullptr, 3, nullptr);
    });
    EXPECT_FALSE(result.exited);
    EXPECT_EQ(SIGILL, result.signal);
    EXPECT_EQ("assert error, <filename unknown> line 3, \"<no message>\" \n"
              "logged ERROR basiclib defaultAssertFailure|assert error, <filename unknown> line 3, "
              "\"<no message>\" \n",
              result.err);
}
