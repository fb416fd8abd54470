#pragma once

#include <string>

#include "common/StringArg.h"

// pcre.h stays out of this header: callers see only the wrapper.
struct real_pcre;
struct pcre_extra;

// A regular expression over the PCRE library: compiled and studied once, then
// run any number of times. Every failed match is logged on "nkcommon" (a plain
// "no match" only at TRACE) and answered false; nothing throws.
class Pcre {
public:
    // groupCount slots hold the whole match and the captured groups, so a
    // pattern with n groups needs n + 1 of them.
    explicit Pcre(const std::string& pattern, int groupCount = 10);
    ~Pcre();
    Pcre(const Pcre&) = delete;
    Pcre& operator=(const Pcre&) = delete;

    // PCRE_* compile options. True once compiled; a second call does nothing.
    bool compile(int options = 0);
    // True when the pattern matched from startOffset on; groups 1..n are then
    // appended to `groups` (an unset group as the empty text).
    bool exec(const std::string& subject, StringList* groups = nullptr, int startOffset = 0, int options = 0);
    // True, with a log record, when a pcre_exec result is a failure.
    bool checkErrors(int result);

    const std::string& pattern() const { return pattern_; }
    int groupCount() const { return groupCount_; }

private:
    std::string pattern_;
    int groupCount_;
    real_pcre* compiled_ = nullptr;
    pcre_extra* study_ = nullptr;
};
