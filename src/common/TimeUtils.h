#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/time.h>

#include "common/StringArg.h"

// All times are signed 64-bit microsecond counts.

// The process's one clock (common/Clock.h): wall and monotonic.
int64_t currentTimeMicros();
int64_t monotonicMicros();
// A strictly increasing wall-clock stamp: now, or last + 1 when now is not past it.
int64_t nextTimestamp(int64_t last);

void microsToTimeval(struct timeval* tv, int64_t us);
int64_t timevalToMicros(const struct timeval* tv);
time_t timegmOrZero(struct tm* tm);

// A broken-down UTC time.
struct TimeParts {
    int32_t year = 1970;
    int32_t month = 1;
    int32_t day = 1;
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
    int32_t millisecond = 0;
    int32_t microsecond = 0; // within the millisecond
    int64_t total = 0;

    TimeParts() = default;
    explicit TimeParts(int64_t us) { set(us); }

    void set(int64_t us);
    int64_t toMicros();
};

// "YYYY-MM-DD<sep>hh:mm:ss[.uuuuuu]" of us taken as UTC; callers wanting local
// time pass utcToLocalMicros of it.
void formatTimestamp(std::string& out, int64_t us, bool withMicros, char separator);
// "YYYY-MM-DDThh:mm:ss" as UTC; 0 when the six fields are not all there.
int64_t parseIsoTimestamp(const StringArg& text);

// prefix + YYYYMMDD[-hh[mm[ss]]] + suffix; us 0 means now; prefix and suffix may be null.
void fileTimestampDay(std::string& out, const char* prefix, int64_t us, const char* suffix);
void fileTimestampHour(std::string& out, const char* prefix, int64_t us, const char* suffix);
void fileTimestampMinute(std::string& out, const char* prefix, int64_t us, const char* suffix);
void fileTimestampSecond(std::string& out, const char* prefix, int64_t us, const char* suffix);

// Minus the local zone's standard offset east of UTC; daylight saving is
// never applied, so log times stay on standard time all year.
int64_t localZoneOffsetMicros();
int64_t utcToLocalMicros(int64_t us);
int64_t localToUtcMicros(int64_t us);

// "15 min", "5ms", "2 hours" ... ; 0 for anything it cannot read.
int64_t parseDuration(const StringArg& text);
// The largest unit that keeps the value whole, e.g. "90 secs", "25 hrs".
void formatDuration(std::string& out, int64_t us);
