// Dotted version numbers and hexadecimal byte texts.
#include "device/DeviceUtils.h"

#include <cstring>

#include "common/StringUtils.h"

namespace {

// Decimal digits from the start of the text, as far as they go; none gives 0.
long leadingNumber(const std::string& text)
{
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        if (value < 100000000L)
            value = value * 10 + (c - '0');
    }
    return value;
}

int hexValue(char c)
{
    static const char lower[] = "0123456789abcdef";
    static const char upper[] = "0123456789ABCDEF";
    if (c == '\0')
        return -1;
    if (const char* p = std::strchr(lower, c))
        return int(p - lower);
    if (const char* p = std::strchr(upper, c))
        return int(p - upper);
    return -1;
}

} // namespace

bool DeviceUtils::versionAtLeast(const std::string& version, const std::string& minimum)
{
    std::vector<std::string> have = split(version, '.');
    std::vector<std::string> need = split(minimum, '.');
    if (have.size() != 3 || need.size() != 3)
        return false;
    for (size_t i = 0; i < 2; ++i) {
        long a = leadingNumber(have[i]);
        long b = leadingNumber(need[i]);
        if (a != b)
            return a > b;
    }
    return leadingNumber(have[2]) >= leadingNumber(need[2]);
}

bool DeviceUtils::firmwareVersionAtLeast(const std::string& minimum)
{
    return versionAtLeast(getVersion(), minimum);
}

int DeviceUtils::compareVersions(const std::string& a, const std::string& b)
{
    std::vector<std::string> left, right;
    splitInto(a, '.', left);
    splitInto(b, '.', right);
    while (left.size() < right.size())
        left.push_back("0");
    while (right.size() < left.size())
        right.push_back("0");
    for (size_t i = 0; i < left.size(); ++i) {
        long x = leadingNumber(left[i]);
        long y = leadingNumber(right[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

std::string DeviceUtils::bytesToHex(const uint8_t* bytes, size_t count)
{
    std::string text;
    if (bytes != nullptr && count > 0)
        appendHex(text, bytes, int(count), false, '-');
    return text;
}

int DeviceUtils::hexToBytes(const char* text, uint8_t* output, int maximum)
{
    if (text == nullptr || output == nullptr || std::strlen(text) < size_t(maximum < 0 ? 0 : maximum))
        return -1;
    if (text[0] == '0' && text[1] == 'x')
        text += 2;
    int written = 0;
    while (*text != '\0' && written < maximum) {
        if (text[1] == '\0')
            return -1;
        int high = hexValue(text[0]);
        int low = hexValue(text[1]);
        text += 2;
        if (high < 0 || low < 0)
            continue;
        output[written++] = uint8_t(high * 16 + low);
    }
    return written;
}
