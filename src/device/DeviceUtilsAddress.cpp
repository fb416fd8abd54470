// IPv4 address, netmask and network conversions on dotted-quad texts.
#include "device/DeviceUtils.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/BasicLog.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

// Host-order value of a dotted quad; false when the text is no IPv4 address.
bool parseIpv4(const std::string& text, uint32_t& value)
{
    in_addr addr {};
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1)
        return false;
    value = ntohl(addr.s_addr);
    return true;
}

std::string formatIpv4(uint32_t value)
{
    in_addr addr {};
    addr.s_addr = htonl(value);
    char buffer[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, buffer, sizeof buffer);
    return buffer;
}

uint32_t maskOfLength(int length)
{
    return length == 0 ? 0 : ~uint32_t(0) << (32 - length);
}

// "a.b.c.d/len" with a whole decimal length of 0 to 32. A length that is not
// a number would otherwise read as 0 and match every address.
bool parseCidr(const std::string& cidr, uint32_t& address, int& length)
{
    size_t slash = cidr.find('/');
    if (slash == std::string::npos || !parseIpv4(cidr.substr(0, slash), address))
        return false;
    std::string digits = cidr.substr(slash + 1);
    if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    length = std::stoi(digits);
    return length <= 32;
}

} // namespace

std::string DeviceUtils::prefixToNetmask(int length)
{
    if (length < 0 || length > 32)
        return "";
    return formatIpv4(maskOfLength(length));
}

int DeviceUtils::netmaskToPrefix(const std::string& netmask)
{
    uint32_t mask;
    if (!parseIpv4(netmask, mask))
        return -1;
    int prefix = 0;
    while (prefix < 32 && (mask & (uint32_t(0x80000000) >> prefix)))
        ++prefix;
    return prefix;
}

void DeviceUtils::splitCidr(const std::string& cidr, std::string& address, std::string& netmask)
{
    size_t slash = cidr.find('/');
    if (slash == std::string::npos) {
        address = cidr;
        netmask = "255.255.255.255";
        return;
    }
    address = cidr.substr(0, slash);
    int length = 0;
    for (size_t i = slash + 1; i < cidr.size() && cidr[i] >= '0' && cidr[i] <= '9'; ++i) {
        length = length * 10 + (cidr[i] - '0');
        if (length > 32)
            break;
    }
    netmask = prefixToNetmask(length);
}

std::string DeviceUtils::getNetworkAddress(const std::string& address, const std::string& netmask)
{
    uint32_t addr, mask;
    if (!parseIpv4(address, addr) || !parseIpv4(netmask, mask))
        return "";
    return formatIpv4(addr & mask);
}

std::string DeviceUtils::getBroadcastAddress(const std::string& address, const std::string& netmask)
{
    uint32_t addr, mask;
    if (!parseIpv4(address, addr) || !parseIpv4(netmask, mask))
        return "";
    return formatIpv4(addr | ~mask);
}

std::string DeviceUtils::getLSIPrefix(const std::string& address)
{
    uint32_t addr;
    if (!parseIpv4(address, addr)) {
        QVR_LOG_ERROR(logger(), "DeviceUtils::getLSIPrefix(): invalid IP address").addParam("lsi", address);
        return "";
    }
    return formatIpv4(addr & 0xff000000u);
}

bool DeviceUtils::addressMatches(const std::string& address, const std::string& cidr)
{
    uint32_t addr;
    if (!parseIpv4(address, addr)) {
        QVR_LOG_ERROR(logger(), "DeviceUtils::addressMatches(): invalid IP address").addParam("addr", address);
        return false;
    }
    uint32_t network;
    int length;
    if (!parseCidr(cidr, network, length)) {
        QVR_LOG_ERROR(logger(), "DeviceUtils::addressMatches(): network_addr invalid").addParam("addr", cidr);
        return false;
    }
    uint32_t mask = maskOfLength(length);
    return (addr & mask) == (network & mask);
}

bool DeviceUtils::networkMatches(const std::string& target, const std::string& network)
{
    uint32_t targetAddr, networkAddr;
    int targetLength, networkLength;
    if (!parseCidr(target, targetAddr, targetLength)) {
        QVR_LOG_ERROR(logger(), "DeviceUtils::networkMatches(): target_cidr invalid").addParam("cidr", target);
        return false;
    }
    if (!parseCidr(network, networkAddr, networkLength)) {
        QVR_LOG_ERROR(logger(), "DeviceUtils::networkMatches(): network_cidr invalid").addParam("cidr", network);
        return false;
    }
    if (targetLength < networkLength)
        return false;
    uint32_t mask = maskOfLength(networkLength);
    return (targetAddr & mask) == (networkAddr & mask);
}

bool DeviceUtils::isIpAddress(const std::string& text)
{
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}
