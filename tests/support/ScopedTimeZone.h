#pragma once

#include <ctime>

#include "support/ScopedEnvironment.h"

namespace testsupport {

// Sets TZ for the scope and restores the previous value (or its absence).
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) : zone_("TZ", zone) { tzset(); }
    ~ScopedTimeZone()
    {
        zone_.restore();
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    ScopedEnvironment zone_;
};

} // namespace testsupport
