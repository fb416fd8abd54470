/*
 * Implements the non-allocating text argument and the owned string list. A StringArg either points
 * at the caller's characters or formats a value into its own buffer, and the copy constructor
 * repoints text_ at the copy's own buffer whenever the source used its buffer. The comparisons
 * work on the NUL-terminated text; lengths only cut equality, prefix and suffix tests short.
 * StringList holds std::string copies, ignores out-of-range indices and sorts by a stable
 * insertion sort.
 */
#include "common/StringArg.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

StringArg::StringArg(const char* text)
{
    // A null pointer becomes the empty text held in the object's own buffer, so c_str() never
    // returns null.
    if (text == nullptr) {
        buffer_[0] = '\0';
        text_ = buffer_;
        length_ = 0;
    } else {
        text_ = text;
        length_ = static_cast<int32_t>(strlen(text));
    }
}

StringArg::StringArg(const std::string& text) : length_(static_cast<int32_t>(text.size())), text_(text.c_str()) {}

StringArg::StringArg(int value)
{
    // snprintf returns the count of characters written; an int needs at most 11, well inside the
    // buffer.
    length_ = snprintf(buffer_, sizeof buffer_, "%d", value);
}

StringArg::StringArg(double value)
{
    // Very large values would need more than the buffer; they are cut.
    snprintf(buffer_, sizeof buffer_, "%lf", value);
    length_ = static_cast<int32_t>(strlen(buffer_));
}

// Literals are referenced, so nothing is formatted and the length is fixed: 4 for "true", 5 for
// "false".
StringArg::StringArg(bool value) : length_(value ? 4 : 5), text_(value ? "true" : "false") {}

StringArg::StringArg(char value)
{
    buffer_[0] = value;
    buffer_[1] = '\0';
    length_ = 1;
}

StringArg::StringArg(const StringArg& other) : length_(other.length_)
{
    // When the source's text lives in its own buffer, pointing at it would tie the copy to the
    // source's lifetime, so the buffer is copied and text_ points at this object's buffer instead.
    if (other.text_ == other.buffer_) {
        memcpy(buffer_, other.buffer_, sizeof buffer_);
        text_ = buffer_;
    } else {
        text_ = other.text_;
    }
}

void StringArg::formatSigned(long long value)
{
    length_ = snprintf(buffer_, sizeof buffer_, "%lld", value);
}

void StringArg::formatUnsigned(unsigned long long value)
{
    length_ = snprintf(buffer_, sizeof buffer_, "%llu", value);
}

const StringArg& StringArg::empty()
{
    static const StringArg emptyArg(static_cast<const char*>(nullptr));
    return emptyArg;
}

bool StringArg::equals(const StringArg& other) const
{
    // The length check rejects most unequal texts before strcmp has to walk them.
    return length_ == other.length_ && strcmp(text_, other.text_) == 0;
}

int StringArg::compare(const StringArg& other) const
{
    return strcmp(text_, other.text_);
}

bool StringArg::equalsN(const StringArg& other, int n) const
{
    return strncmp(text_, other.text_, n) == 0;
}

int StringArg::compareN(const StringArg& other, int n) const
{
    return strncmp(text_, other.text_, n);
}

bool StringArg::equalsIgnoreCase(const StringArg& other) const
{
    return strcasecmp(text_, other.text_) == 0;
}

int StringArg::compareIgnoreCase(const StringArg& other) const
{
    return strcasecmp(text_, other.text_);
}

bool StringArg::equalsIgnoreCaseN(const StringArg& other, int n) const
{
    return strncasecmp(text_, other.text_, n) == 0;
}

int StringArg::compareIgnoreCaseN(const StringArg& other, int n) const
{
    return strncasecmp(text_, other.text_, n);
}

bool StringArg::startsWith(const StringArg& prefix) const
{
    if (prefix.length_ > length_)
        return false;
    return strncmp(text_, prefix.text_, prefix.length_) == 0;
}

bool StringArg::endsWith(const StringArg& suffix) const
{
    // Without this check length_ - suffix.length_ would be negative and memcmp would read before
    // the start of the text.
    if (suffix.length_ > length_)
        return false;
    return memcmp(text_ + (length_ - suffix.length_), suffix.text_, suffix.length_) == 0;
}

int StringArg::indexOf(char c) const
{
    if (length_ == 0)
        return -1;
    const char* found = strchr(text_, c);
    return found ? static_cast<int>(found - text_) : -1;
}

int StringArg::lastIndexOf(char c) const
{
    if (length_ == 0)
        return -1;
    const char* found = strrchr(text_, c);
    return found ? static_cast<int>(found - text_) : -1;
}

int StringArg::clampIndex(int i) const
{
    // Caps the index at the length: with length 3, 7 gives 3 and 2 stays 2.
    return i < length_ ? i : length_;
}

void StringList::add(const StringArg& text)
{
    entries_.emplace_back(text.c_str());
}

const std::string& StringList::at(int i) const
{
    // Out of range answers the member blank_, an empty string that lives as long as the list.
    return inRange(i) ? entries_[i] : blank_;
}

void StringList::set(int i, const StringArg& text)
{
    if (inRange(i))
        entries_[i] = text.c_str();
}

void StringList::remove(int i)
{
    if (inRange(i))
        entries_.erase(entries_.begin() + i);
}

int StringList::indexOf(const StringArg& text) const
{
    // An empty argument never matches, even when the list holds an empty entry.
    if (text.isEmpty())
        return -1;
    for (int i = 0; i < size(); ++i)
        if (StringArg(entries_[i]).equals(text))
            return i;
    return -1;
}

int StringList::indexOfIgnoreCase(const StringArg& text) const
{
    if (text.isEmpty())
        return -1;
    for (int i = 0; i < size(); ++i)
        if (StringArg(entries_[i]).equalsIgnoreCase(text))
            return i;
    return -1;
}

void StringList::sort()
{
    // Insertion sort: an entry moves left only past strictly greater entries, so equal entries
    // keep their order.
    for (int i = 1; i < size(); ++i)
        for (int j = i; j > 0 && strcmp(entries_[j - 1].c_str(), entries_[j].c_str()) > 0; --j)
            entries_[j - 1].swap(entries_[j]);
}

void StringList::sortWith(StringList& other)
{
    for (int i = 1; i < size(); ++i)
        for (int j = i; j > 0 && strcmp(entries_[j - 1].c_str(), entries_[j].c_str()) > 0; --j) {
            entries_[j - 1].swap(entries_[j]);
            // Only positions that exist in other are exchanged.
            if (other.inRange(j))
                other.entries_[j - 1].swap(other.entries_[j]);
        }
}

void StringList::split(const StringArg& text, char separator)
{
    clear();
    const char* start = text.c_str();
    const char* end = start + text.length();
    for (const char* p = start;; ++p) {
        // The end of the text counts as a final separator: "a,,b" with ',' gives "a", "", "b", and
        // an empty text gives one empty entry.
        if (p == end || *p == separator) {
            entries_.emplace_back(start, p);
            if (p == end)
                break;
            start = p + 1;
        }
    }
}
