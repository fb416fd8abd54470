/*
 * Holds the conversions, output and comparison of JsonNum, whose value lives only in its text:
 * setters rewrite the text, and every read converts that text again on each call.
 */
#include "common/JsonNode.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "common/StringUtils.h"

void JsonNum::set(int value)
{
    text_ = std::to_string(value);
}
void JsonNum::set(unsigned int value)
{
    text_ = std::to_string(value);
}
void JsonNum::set(int64_t value)
{
    text_ = std::to_string(value);
}

void JsonNum::set(double value)
{
    // %g keeps six significant digits in a short text that fits the buffer; infinity and NaN come
    // out as "inf" and "nan".
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    text_ = buffer;
}

int32_t JsonNum::toInt() const
{
    // Where long is 64 bits, "4294967297" reads as 4294967297, and keeping its low 32 bits gives
    // 1.
    long value = std::strtol(text_.c_str(), nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

int64_t JsonNum::toLong() const
{
    int64_t value = 0;
    if (parseLongArg(text_, value))
        return value;
    std::fprintf(stderr, "Could not convert %s to long value\n", text_.c_str());
    return 0;
}

bool JsonNum::integerValue(int64_t& out) const
{
    // "-0" passes and gives 0, while "007" and "-" fail. from_chars then reads the sign itself and
    // fails on overflow, so "9223372036854775808" is rejected.
    size_t first = !text_.empty() && text_[0] == '-' ? 1 : 0;
    if (text_.size() == first || text_.find_first_not_of("0123456789", first) != std::string::npos)
        return false;
    if (text_[first] == '0' && text_.size() > first + 1)
        return false;
    const char* end = text_.data() + text_.size();
    int64_t value = 0;
    auto [stop, error] = std::from_chars(text_.data(), end, value);
    if (error != std::errc() || stop != end)
        return false;
    out = value;
    return true;
}

bool JsonNum::equals(const JsonNode& other) const
{
    const JsonNum* number = other.asNum();
    return number && number->text_ == text_;
}

void JsonNum::write(std::ostream& out) const
{
    out.write(text_.data(), static_cast<std::streamsize>(text_.size()));
}
