// libFuzzer target for the DNS cache's reading of dig's short answer: any text
// gives, per family, only an address of that family that reads back the same
// from its own text, and it is the last line of the input naming that address.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzScratch.h"
#include "linkmon/DNSCache.h"

namespace {

// The last line of the family that inet_pton takes, read on its own.
IpAddr lastOfFamily(const std::string& text, int family)
{
    IpAddr last;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        unsigned char bytes[16];
        const bool alias = !line.empty() && line.back() == '.';
        // A NUL inside a line must not cut it down to an address. Either
        // parse decides the family: the text of an IPv4 address never parses
        // as IPv6 and the other way round.
        if (!alias && line.find('\0') == std::string::npos && inet_pton(family, line.c_str(), bytes) == 1)
            last = IpAddr(bytes, family);
        start = end + 1;
    }
    return last;
}

void checkCanonical(const IpAddr& address, int family)
{
    if (!address.isSet())
        return;
    fuzzscratch::check(address.family() == family);
    const std::string text = address.toString();
    fuzzscratch::check(!text.empty() && text != "invalid");
    fuzzscratch::check(IpAddr::fromString(text) == address);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string output(reinterpret_cast<const char*>(data), size);
    IpAddr addr4;
    IpAddr addr6;
    const bool found = DNSCache::parseDigOutput(output, addr4, addr6);
    checkCanonical(addr4, AF_INET);
    checkCanonical(addr6, AF_INET6);
    fuzzscratch::check(found == (addr4.isSet() || addr6.isSet()));
    fuzzscratch::check(addr4 == lastOfFamily(output, AF_INET));
    fuzzscratch::check(addr6 == lastOfFamily(output, AF_INET6));
    return 0;
}
