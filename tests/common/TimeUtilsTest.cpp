/*
 * Pins the time helpers to exact values. It covers formatting and splitting one fixed UTC stamp,
 * ISO parsing, file-name stamps, timeval conversion, local-zone conversion under a set TZ, and the
 * parsing and formatting of durations. ScopedTimeZone changes TZ only for one test's lifetime, and
 * the zone offset is read on two threads one after the other.
 */
#include "common/TimeUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr int64_t kStamp = 1614780187123456; // 2021-03-03 14:03:07.123456 UTC

// Sets TZ for the test and puts the old value back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz)
    {
        const char* old = getenv("TZ");
        hadOld_ = old != nullptr;
        if (hadOld_)
            old_ = old;
        setenv("TZ", tz, 1);
        // tzset makes the C library read TZ again; without it the new zone would not take effect.
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool hadOld_ = false;
    std::string old_;
};

} // namespace

TEST(TimeUtilsTest, FormatTimestamp)
{
    std::string out;
    formatTimestamp(out, kStamp, true, ' ');
    EXPECT_EQ("2021-03-03 14:03:07.123456", out);
    // Passing false drops the microseconds, and the last argument is the character between date
    // and time.
    formatTimestamp(out, kStamp, false, 'T');
    EXPECT_EQ("2021-03-03T14:03:07", out);
    formatTimestamp(out, 0, true, ' ');
    EXPECT_EQ("1970-01-01 00:00:00.000000", out);
}

TEST(TimeUtilsTest, TimePartsRoundTrip)
{
    TimeParts t(kStamp);
    EXPECT_EQ(2021, t.year);
    EXPECT_EQ(3, t.month);
    EXPECT_EQ(3, t.day);
    EXPECT_EQ(14, t.hour);
    EXPECT_EQ(3, t.minute);
    EXPECT_EQ(7, t.second);
    EXPECT_EQ(123, t.millisecond);
    EXPECT_EQ(456, t.microsecond);
    // total is cleared so the checks below show that toMicros rebuilds it from the parts.
    t.total = 0;
    EXPECT_EQ(kStamp, t.toMicros());
    EXPECT_EQ(kStamp, t.total);
}

TEST(TimeUtilsTest, ParseIsoTimestamp)
{
    EXPECT_EQ(1614780187000000, parseIsoTimestamp("2021-03-03T14:03:07"));
    // A fraction and a trailing Z are accepted but the fraction is dropped, so .999 s still ends
    // in 000000.
    EXPECT_EQ(1614780187000000, parseIsoTimestamp("2021-03-03T14:03:07.999Z"));
    // A space in place of T, or empty text, gives 0.
    EXPECT_EQ(0, parseIsoTimestamp("2021-03-03 14:03:07"));
    EXPECT_EQ(0, parseIsoTimestamp(""));
}

TEST(TimeUtilsTest, FileTimestamps)
{
    std::string out;
    // A null prefix or suffix adds nothing.
    fileTimestampDay(out, "hip_", kStamp, nullptr);
    EXPECT_EQ("hip_20210303", out);
    fileTimestampHour(out, nullptr, kStamp, ".log");
    EXPECT_EQ("20210303-14.log", out);
    fileTimestampMinute(out, "a", kStamp, "b");
    EXPECT_EQ("a20210303-1403b", out);
    fileTimestampSecond(out, nullptr, kStamp, nullptr);
    EXPECT_EQ("20210303-140307", out);

    const std::string longPrefix(300, 'p');
    fileTimestampDay(out, longPrefix.c_str(), kStamp, ".log");
    // A 300-character prefix is cut short so the whole name comes to 255 characters.
    EXPECT_EQ(255u, out.size());
}

TEST(TimeUtilsTest, TimevalConversions)
{
    struct timeval tv {};
    // 2500001 µs splits into 2 s and 500001 µs.
    microsToTimeval(&tv, 2500001);
    EXPECT_EQ(2, tv.tv_sec);
    EXPECT_EQ(500001, tv.tv_usec);
    EXPECT_EQ(2500001, timevalToMicros(&tv));
    // Null pointers give 0, or in the case of microsToTimeval do nothing.
    EXPECT_EQ(0, timevalToMicros(nullptr));
    microsToTimeval(nullptr, 5);
    EXPECT_EQ(0, timegmOrZero(nullptr));
}

TEST(TimeUtilsTest, ClocksAdvance)
{
    const int64_t last = currentTimeMicros() + 10000000;
    // A last stamp ahead of the clock moves on by exactly 1 µs, while a stamp of 0 gives roughly
    // the current time.
    EXPECT_EQ(last + 1, nextTimestamp(last));
    EXPECT_GE(nextTimestamp(0), currentTimeMicros() - 1000000);
    const int64_t m = monotonicMicros();
    EXPECT_GE(monotonicMicros(), m);
}

TEST(TimeUtilsTest, LocalTimeIsStandardTimeAllYear)
{
    ScopedTimeZone berlin("Europe/Berlin");
    const int64_t january = 1610712000000000; // 2021-01-15 12:00 UTC
    const int64_t july = 1626350400000000; // 2021-07-15 12:00 UTC
    // Berlin is +1 h in July too, so the offset used stays the standard one with no summer hour.
    EXPECT_EQ(january + 3600000000, utcToLocalMicros(january));
    EXPECT_EQ(july + 3600000000, utcToLocalMicros(july));
    EXPECT_EQ(july, localToUtcMicros(utcToLocalMicros(july)));

    // The two are nested: newYork is destroyed first and puts Berlin back, then berlin restores
    // the original TZ.
    ScopedTimeZone newYork("America/New_York");
    // New York gives −5 h in July, which is again its standard offset.
    EXPECT_EQ(july - 5 * 3600000000LL, utcToLocalMicros(july));
}

// Local stamps are taken on several threads (the log's, a rotating file's).
// The flag is relaxed, so the only order between the two reads is the one the
// code under test makes; without it a ThreadSanitizer build reports the C
// library's zone name freed on one thread after the other allocated it.
TEST(TimeUtilsTest, ZoneOffsetReadOnTwoThreadsInTurn)
{
    std::atomic<bool> firstDone {false};
    int64_t first = 0;
    int64_t second = 0;
    std::thread one([&] {
        first = localZoneOffsetMicros();
        firstDone.store(true, std::memory_order_relaxed);
    });
    std::thread two([&] {
        while (!firstDone.load(std::memory_order_relaxed))
            std::this_thread::yield();
        second = localZoneOffsetMicros();
    });
    one.join();
    two.join();
    EXPECT_EQ(first, second);
}

TEST(TimeUtilsTest, ParseDuration)
{
    const struct {
        const char* text;
        int64_t micros;
    } cases[] = {
        {"5ms", 5000},
        {"5 ms", 5000},
        {"5 MS", 5000},
        {"5 msecs", 5000},
        {"5 milliseconds", 5000},
        {"7 usec", 7},
        {"5 m", 300000000},
        {"15 min", 900000000},
        {"2 hours", 7200000000},
        {"1 d", 86400000000},
        {"-3 s", -3000000},
        {"3 s trailing", 3000000},
        {"5", 0},
        {"5 ", 0},
        {"5 x", 0},
        {"5 mss", 0},
        {"", 0},
        {"9223372036854775807 d", INT64_MAX},
    };
    // A unit is required, in any case and with or without a space. "5 m" means minutes, while "5
    // mss" and a bare number give 0. Words after the unit are ignored, and the huge day count
    // saturates at INT64_MAX instead of overflowing.
    for (const auto& c : cases)
        EXPECT_EQ(c.micros, parseDuration(c.text)) << '"' << c.text << '"';
    EXPECT_EQ(0, parseDuration(static_cast<const char*>(nullptr)));
}

TEST(TimeUtilsTest, FormatDuration)
{
    const struct {
        int64_t micros;
        const char* text;
    } cases[] = {
        {0, "0 seconds"},        {1, "1 usec"},
        {1500, "1500 usecs"},    {5000, "5 ms"},
        {12345, "12 ms"},        {2000500, "2 secs"},
        {1000000, "1 sec"},      {1500000, "1500 ms"},
        {60000000, "1 min"},     {90000000, "90 secs"},
        {7200000000, "2 hrs"},   {86400000000, "1 day"},
        {90000000000, "25 hrs"}, {864000000000, "10 days"},
        {-2000000, "-2 secs"},   {INT64_MAX, "106751991 days"},
    };
    // Singular and plural unit names differ and 0 prints as "0 seconds". Also, 90000000000 µs
    // stays in hours as 25 hrs rather than becoming days.
    for (const auto& c : cases) {
        // out starts non-empty to show that formatDuration replaces it rather than appending.
        std::string out = "old";
        formatDuration(out, c.micros);
        EXPECT_EQ(c.text, out) << c.micros;
    }
}
