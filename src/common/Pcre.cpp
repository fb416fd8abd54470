/*
 * Drives the PCRE library for one pattern. compile compiles and studies it once, exec runs it with
 * the study data and turns captured groups into texts, and checkErrors maps a pcre_exec result to
 * a logged failure. The compiled pattern and study data are owned here and freed in the
 * destructor. Calling exec before a successful compile passes a null pattern to pcre_exec, which
 * reports PCRE_ERROR_NULL.
 */
#include "common/Pcre.h"

#include <pcre.h>
#include <vector>

#include "common/BasicLog.h"

QVR_FILE_LOGGER("nkcommon")

Pcre::Pcre(const std::string& pattern, int groupCount) : pattern_(pattern), groupCount_(groupCount < 0 ? 0 : groupCount)
{
}

Pcre::~Pcre()
{
    if (study_)
        pcre_free_study(study_);
    if (compiled_)
        pcre_free(compiled_);
}

bool Pcre::compile(int options)
{
    if (compiled_)
        return true;
    const char* error = nullptr;
    int errorOffset = 0;
    compiled_ = pcre_compile(pattern_.c_str(), options, &error, &errorOffset, nullptr);
    if (!compiled_) {
        QVR_LOG_ERROR(logger(), "PCRE regex compilation failed").addParam("err", error ? error : "");
        return false;
    }
    error = nullptr;
    study_ = pcre_study(compiled_, 0, &error);
    // pcre_study may return null with no error when it finds nothing to optimize; only the error
    // string marks a failure, and exec accepts a null study.
    if (error) {
        // The compiled pattern stays, so a later call reports success.
        QVR_LOG_ERROR(logger(), "PCRE regex optimization failed").addParam("err", error);
        return false;
    }
    return true;
}

bool Pcre::exec(const std::string& subject, StringList* groups, int startOffset, int options)
{
    // Three ints per slot: PCRE keeps the offsets in the first two thirds and
    // uses the last third as work space.
    std::vector<int> offsets(3 * static_cast<size_t>(groupCount_) + 1);
    // The last argument counts the ints PCRE may use: for groupCount 10 that is 30, of which 20
    // hold ten offset pairs.
    const int result = pcre_exec(compiled_, study_, subject.data(), static_cast<int>(subject.size()), startOffset,
                                 options, offsets.data(), 3 * groupCount_);
    if (checkErrors(result))
        return false;
    if (groups) {
        // result is one more than the highest pair set; starting at 1 skips the whole match, so
        // result 3 appends groups 1 and 2.
        for (int i = 1; i < result; ++i) {
            const char* text = nullptr;
            if (pcre_get_substring(subject.data(), offsets.data(), result, i, &text) < 0 || !text) {
                groups->add("");
                continue;
            }
            groups->add(text);
            pcre_free_substring(text);
        }
    }
    return true;
}

bool Pcre::checkErrors(int result)
{
    switch (result) {
    // 0 means a match whose groups did not all fit into the offset pairs.
    case 0:
        QVR_LOG_ERROR(logger(), "too many group matches");
        return true;
    case PCRE_ERROR_NOMATCH:
        QVR_LOG_TRACE(logger(), "regex match failed");
        return true;
    case PCRE_ERROR_NULL:
        QVR_LOG_ERROR(logger(), "pcre_exec returned PCRE_ERROR_NULL");
        return true;
    case PCRE_ERROR_BADOPTION:
        QVR_LOG_ERROR(logger(), "pcre_exec returned PCRE_ERROR_BADOPTION");
        return true;
    case PCRE_ERROR_BADMAGIC:
        QVR_LOG_ERROR(logger(), "pcre_exec returned PCRE_ERROR_BADMAGIC");
        return true;
    case PCRE_ERROR_UNKNOWN_NODE:
        QVR_LOG_ERROR(logger(), "pcre_exec returned PCRE_ERROR_UNKNOWN_NODE");
        return true;
    case PCRE_ERROR_NOMEMORY:
        QVR_LOG_ERROR(logger(), "pcre_exec returned PCRE_ERROR_NOMEMORY");
        return true;
    default:
        if (result > 0)
            return false;
        QVR_LOG_ERROR(logger(), "pcre_exec returned unexpected error code").addLong("rc", result);
        return true;
    }
}
