/*
 * Converts between microsecond counts and calendar fields, timevals, text stamps and duration
 * words, reading the time from the shared clock. TimeParts splits a count in UTC with gmtime_r and
 * joins it back with timegm, and the timestamp formatters and the ISO parser all go through it.
 * Local time is reached only by adding the standard-time zone offset, the one place where mktime
 * runs, under zoneLock.
 */
#include "common/TimeUtils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "common/Clock.h"

namespace {

constexpr int64_t kSecond = 1000000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

// Each mktime reads the zone again (TZ, else /etc/localtime), so a change
// shows in the next stamp: the C library frees the zone name it kept and
// allocates a new one, under a lock of its own that ThreadSanitizer cannot
// see. Its first read of the zone allocates too, in whichever call comes
// first (the localtime inside syslog, say), so it is done here before any
// thread starts; after it, localtime and syslog allocate nothing, and the
// program's mktime calls, all below, are ordered by one lock of ours.
std::mutex zoneLock;
const bool zoneRead = (tzset(), true);

void fileTimestamp(std::string& out, const char* prefix, int64_t us, const char* suffix, int fields)
{
    if (us == 0)
        us = currentTimeMicros();
    const TimeParts t(us);
    const char* pre = prefix ? prefix : "";
    const char* post = suffix ? suffix : "";
    // Names too long for the buffer are cut.
    char buffer[256];
    // Any fields value other than 3, 4 or 5 gives the full form down to the second. For example,
    // fields 4 with prefix "log_" and suffix ".txt" gives "log_YYYYMMDD-hh.txt".
    switch (fields) {
    case 3:
        snprintf(buffer, sizeof buffer, "%s%04d%02d%02d%s", pre, t.year, t.month, t.day, post);
        break;
    case 4:
        snprintf(buffer, sizeof buffer, "%s%04d%02d%02d-%02d%s", pre, t.year, t.month, t.day, t.hour, post);
        break;
    case 5:
        snprintf(buffer, sizeof buffer, "%s%04d%02d%02d-%02d%02d%s", pre, t.year, t.month, t.day, t.hour, t.minute,
                 post);
        break;
    default:
        snprintf(buffer, sizeof buffer, "%s%04d%02d%02d-%02d%02d%02d%s", pre, t.year, t.month, t.day, t.hour, t.minute,
                 t.second, post);
        break;
    }
    out = buffer;
}

bool isBlankOrControl(char c)
{
    // As a signed char, bytes 0x80 and above are negative, so they count as blank too, along with
    // space and every control byte.
    return static_cast<signed char>(c) <= 32;
}

struct DurationUnit {
    const char* word;
    int64_t micros;
};

// Tried in this order; the first word that the text continues with wins.
constexpr DurationUnit kDurationUnits[] = {
    {"usec", 1},           {"usecs", 1},           {"microsecond", 1},
    {"microseconds", 1},   {"ms", 1000},           {"msec", 1000},
    {"msecs", 1000},       {"milli", 1000},        {"millis", 1000},
    {"millisecond", 1000}, {"milliseconds", 1000}, {"s", kSecond},
    {"sec", kSecond},      {"secs", kSecond},      {"second", kSecond},
    {"seconds", kSecond},  {"m", kMinute},         {"min", kMinute},
    {"mins", kMinute},     {"minute", kMinute},    {"minutes", kMinute},
    {"h", kHour},          {"hr", kHour},          {"hrs", kHour},
    {"hour", kHour},       {"hours", kHour},       {"d", kDay},
    {"day", kDay},         {"days", kDay},
};

void appendCount(std::string& out, int64_t n, const char* singular, const char* plural)
{
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%lld %s", static_cast<long long>(n), n == 1 ? singular : plural);
    out += buffer;
}

} // namespace

int64_t currentTimeMicros()
{
    return Clock::wallMicros();
}

int64_t monotonicMicros()
{
    return Clock::monotonicMicros();
}

int64_t nextTimestamp(int64_t last)
{
    const int64_t now = currentTimeMicros();
    // For example, last 100 and now 90 give 101, so stamps keep rising when the clock steps back
    // or two calls land in the same microsecond.
    return last < now ? now : last + 1;
}

void microsToTimeval(struct timeval* tv, int64_t us)
{
    if (tv == nullptr)
        return;
    // Division truncates toward zero, so -1,500,000 us gives tv_sec -1 and tv_usec -500,000, which
    // timevalToMicros maps back to the same count.
    tv->tv_sec = static_cast<time_t>(us / kSecond);
    tv->tv_usec = static_cast<suseconds_t>(us % kSecond);
}

int64_t timevalToMicros(const struct timeval* tv)
{
    if (tv == nullptr)
        return 0;
    return static_cast<int64_t>(tv->tv_sec) * kSecond + tv->tv_usec;
}

time_t timegmOrZero(struct tm* tm)
{
    return tm ? timegm(tm) : 0;
}

void TimeParts::set(int64_t us)
{
    total = us;
    const time_t seconds = static_cast<time_t>(us / kSecond);
    struct tm tm {};
    gmtime_r(&seconds, &tm);
    year = tm.tm_year + 1900;
    month = tm.tm_mon + 1;
    day = tm.tm_mday;
    hour = tm.tm_hour;
    minute = tm.tm_min;
    // A leap second (tm_sec 60) is folded into second 59.
    second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
    // rest is us modulo one second: 1,234,567 us gives 1 s, millisecond 234 and microsecond 567.
    const int64_t rest = us - (us / kSecond) * kSecond;
    millisecond = static_cast<int32_t>(rest / 1000);
    microsecond = static_cast<int32_t>(rest - millisecond * 1000);
}

int64_t TimeParts::toMicros()
{
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm works in UTC and normalizes out-of-range fields, so month 13 rolls into the next
    // year; the result is also kept in total.
    total = static_cast<int64_t>(timegmOrZero(&tm)) * kSecond + millisecond * 1000 + microsecond;
    return total;
}

void formatTimestamp(std::string& out, int64_t us, bool withMicros, char separator)
{
    const TimeParts t(us);
    char buffer[96];
    int n = snprintf(buffer, sizeof buffer, "%04d-%02d-%02d%c%02d:%02d:%02d", t.year, t.month, t.day, separator, t.hour,
                     t.minute, t.second);
    if (withMicros && n > 0 && n < static_cast<int>(sizeof buffer))
        snprintf(buffer + n, sizeof buffer - n, ".%06d", t.millisecond * 1000 + t.microsecond);
    out = buffer;
}

int64_t parseIsoTimestamp(const StringArg& text)
{
    TimeParts t(0);
    // Text after the seconds is ignored, and the fields are not range-checked before toMicros.
    if (sscanf(text.c_str(), "%04d-%02d-%02dT%02d:%02d:%02d", &t.year, &t.month, &t.day, &t.hour, &t.minute,
               &t.second) != 6)
        return 0;
    return t.toMicros();
}

void fileTimestampDay(std::string& out, const char* prefix, int64_t us, const char* suffix)
{
    fileTimestamp(out, prefix, us, suffix, 3);
}

void fileTimestampHour(std::string& out, const char* prefix, int64_t us, const char* suffix)
{
    fileTimestamp(out, prefix, us, suffix, 4);
}

void fileTimestampMinute(std::string& out, const char* prefix, int64_t us, const char* suffix)
{
    fileTimestamp(out, prefix, us, suffix, 5);
}

void fileTimestampSecond(std::string& out, const char* prefix, int64_t us, const char* suffix)
{
    fileTimestamp(out, prefix, us, suffix, 6);
}

int64_t localZoneOffsetMicros()
{
    // tm_year counts from 1900, so this is 1 April 3918: far enough ahead that
    // the zone's current rules apply. mktime reads it as standard time
    // (tm_isdst 0), so the difference is minus the standard offset.
    struct tm local {};
    local.tm_year = 2018;
    local.tm_mon = 3;
    local.tm_mday = 1;
    local.tm_isdst = 0;
    struct tm utc = local;
    time_t asLocal;
    {
        std::lock_guard<std::mutex> lock(zoneLock);
        asLocal = mktime(&local);
    }
    const time_t asUtc = timegm(&utc);
    // For a zone one hour east with no daylight rule, local midnight is 23:00 UTC, so mktime
    // returns one hour less than timegm and the result is -3,600,000,000; utcToLocalMicros then
    // adds that hour.
    return static_cast<int64_t>(asLocal - asUtc) * kSecond;
}

int64_t utcToLocalMicros(int64_t us)
{
    return us - localZoneOffsetMicros();
}

int64_t localToUtcMicros(int64_t us)
{
    return us + localZoneOffsetMicros();
}

int64_t parseDuration(const StringArg& text)
{
    if (text.isEmpty())
        return 0;
    const char* p = text.c_str();
    char* end = nullptr;
    // strtoll skips leading blanks and takes an optional sign. With no digits, n is 0 and end is
    // the start of the text, so a bare unit reads as zero.
    const long long n = strtoll(p, &end, 10);
    p = end;
    while (*p != '\0' && isBlankOrControl(*p))
        ++p;
    // A number with no unit, such as "15", gives 0.
    if (*p == '\0')
        return 0;
    for (const DurationUnit& unit : kDurationUnits) {
        const size_t len = strlen(unit.word);
        // Matching ignores case, so "MS" is milliseconds and "M" is minutes.
        if (strncasecmp(p, unit.word, len) != 0)
            continue;
        // A word counts only when a blank, a control byte or the end follows it. "15 min" fails
        // "m" because 'i' follows, then matches "min" for 900,000,000; anything after that blank
        // is not read.
        if (p[len] != '\0' && !isBlankOrControl(p[len]))
            continue;
        int64_t result = 0;
        // Overflow saturates toward the sign of n, so a huge count of days gives INT64_MAX.
        if (__builtin_mul_overflow(static_cast<int64_t>(n), unit.micros, &result))
            return n < 0 ? INT64_MIN : INT64_MAX;
        return result;
    }
    return 0;
}

void formatDuration(std::string& out, int64_t us)
{
    out.clear();
    if (us == 0) {
        out = "0 seconds";
        return;
    }
    if (us < 0) {
        out = "-";
        // The most negative value has no positive counterpart; one microsecond
        // is lost from it.
        us = us == INT64_MIN ? INT64_MAX : -us;
    }
    // Below 10 ms, whole milliseconds print as ms and anything else as microseconds: 5000 gives "5
    // ms", and 5001 gives "5001 usecs".
    if (us < 10000) {
        if (us % 1000 == 0)
            appendCount(out, us / 1000, "ms", "ms");
        else
            appendCount(out, us, "usec", "usecs");
    } else if (us < 10 * kSecond) {
        // Each band compares one unit down, so any remainder finer than that is dropped: 2,000,500
        // us prints "2 secs", while 1,500,500 us prints "1500 ms".
        if (us / 1000 == (us / kSecond) * 1000)
            appendCount(out, us / kSecond, "sec", "secs");
        else
            appendCount(out, us / 1000, "ms", "ms");
    } else if (us < 10 * kMinute) {
        // 90,000,000 us gives 90 seconds against 60 for one whole minute, so it prints "90 secs".
        if (us / kSecond == (us / kMinute) * 60)
            appendCount(out, us / kMinute, "min", "mins");
        else
            appendCount(out, us / kSecond, "sec", "secs");
    } else if (us < 10 * kHour) {
        if (us / kMinute == (us / kHour) * 60)
            appendCount(out, us / kHour, "hr", "hrs");
        else
            appendCount(out, us / kMinute, "min", "mins");
    } else if (us < 10 * kDay) {
        if (us / kHour == (us / kDay) * 24)
            appendCount(out, us / kDay, "day", "days");
        else
            appendCount(out, us / kHour, "hr", "hrs");
    } else {
        // From 10 days on, only whole days print, and the remainder is truncated.
        appendCount(out, us / kDay, "day", "days");
    }
}
