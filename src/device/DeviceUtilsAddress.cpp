// IPv4 address, netmask and network conversions on dotted-quad texts, done with
// the address types of the netlink layer.
#include "device/DeviceUtils.h"

#include <netinet/in.h>

#include "common/BasicLog.h"
#include "netlink/IpAddr.h"
#include "netlink/IpPrefix.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

// False when the text is no IPv4 address. Quiet, unlike IpAddr::fromString:
// these helpers log their own messages.
bool parseIpv4(const std::string& text, IpAddr& out)
{
    uint8_t bytes[4];
    // parseAddressText returns 1 only for a whole address of the family; on any other result, out
    // is left untouched.
    if (parseAddressText(AF_INET, text, bytes) != 1)
        return false;
    out = IpAddr(bytes, AF_INET);
    return true;
}

// "a.b.c.d/len" with a whole decimal length of 0 to 32. A length that is not
// a number would otherwise read as 0 and match every address.
bool parseCidr(const std::string& cidr, IpPrefix& out)
{
    size_t slash = cidr.find('/');
    IpAddr address;
    if (slash == std::string::npos || !parseIpv4(cidr.substr(0, slash), address))
        return false;
    std::string digits = cidr.substr(slash + 1);
    // Allowing at most two digits keeps std::stoi from throwing or overflowing; "33" still passes
    // this test and is refused just below.
    if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned length = static_cast<unsigned>(std::stoi(digits));
    if (length > 32)
        return false;
    out = IpPrefix(address, length);
    return true;
}

} // namespace

std::string DeviceUtils::prefixToNetmask(int length)
{
    IpAddr mask;
    // The range is checked before the cast, so a negative length cannot turn into a huge unsigned
    // one; any length outside 0 to 32 gives an empty text.
    if (length < 0 || length > 32 || !IpAddr::netmaskFor(AF_INET, static_cast<unsigned>(length), mask))
        return "";
    return mask.toString();
}

int DeviceUtils::netmaskToPrefix(const std::string& netmask)
{
    IpAddr mask;
    if (!parseIpv4(netmask, mask))
        return -1;
    // The leading ones only: 255.0.255.0 gives 8.
    int prefix = 0;
    for (int i = 0; i < 4; ++i) {
        uint8_t byte = mask.bytes()[i];
        if (byte != 0xFF) {
            prefix += __builtin_clz(static_cast<unsigned>(static_cast<uint8_t>(~byte))) - 24;
            break;
        }
        prefix += 8;
    }
    return prefix;
}

void DeviceUtils::splitCidr(const std::string& cidr, std::string& address, std::string& netmask)
{
    size_t slash = cidr.find('/');
    // Without a slash, the text is taken as a single host.
    if (slash == std::string::npos) {
        address = cidr;
        netmask = "255.255.255.255";
        return;
    }
    address = cidr.substr(0, slash);
    int length = 0;
    // Digits are read up to the first other character, so "24x" reads as 24 and an empty length as
    // 0. The loop stops once the value passes 32, which keeps it from growing and makes
    // prefixToNetmask return an empty mask. The address part is not checked.
    for (size_t i = slash + 1; i < cidr.size() && cidr[i] >= '0' && cidr[i] <= '9'; ++i) {
        length = length * 10 + (cidr[i] - '0');
        if (length > 32)
            break;
    }
    netmask = prefixToNetmask(length);
}

std::string DeviceUtils::getNetworkAddress(const std::string& address, const std::string& netmask)
{
    IpAddr addr, mask;
    if (!parseIpv4(address, addr) || !parseIpv4(netmask, mask))
        return "";
    addr.applyNetmask(mask);
    return addr.toString();
}

std::string DeviceUtils::getBroadcastAddress(const std::string& address, const std::string& netmask)
{
    IpAddr addr, mask;
    if (!parseIpv4(address, addr) || !parseIpv4(netmask, mask))
        return "";
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(addr.bytes()[i] | ~mask.bytes()[i]);
    return IpAddr(bytes, AF_INET).toString();
}

std::string DeviceUtils::getLSIPrefix(const std::string& address)
{
    IpAddr addr;
    if (!parseIpv4(address, addr)) {
        // An invalid address is logged and gives an empty prefix.
        QVR_LOG_ERROR(logger(), "DeviceUtils::getLSIPrefix(): invalid IP address").addParam("lsi", address);
        return "";
    }
    addr.applyPrefixLength(8);
    return addr.toString();
}

std::string DeviceUtils::lsiOfHit(const std::string& hit)
{
    uint8_t bytes[16];
    IpAddr prefix;
    if (hit.empty() || parseAddressText(AF_INET6, hit, bytes) != 1 || !parseIpv4(getLsiPrefixSetting(), prefix))
        return "";
    const uint8_t lsi[4] = {prefix.bytes()[0], bytes[13], bytes[14], bytes[15]};
    return IpAddr(lsi, AF_INET).toString();
}

bool DeviceUtils::addressMatches(const std::string& address, const std::string& cidr)
{
    IpAddr addr;
    if (!parseIpv4(address, addr)) {
        QVR_LOG_ERROR(logger(), "DeviceUtils::addressMatches(): invalid IP address").addParam("addr", address);
        return false;
    }
    IpPrefix network;
    if (!parseCidr(cidr, network)) {
        QVR_LOG_ERROR(logger(), "DeviceUtils::addressMatches(): network_addr invalid").addParam("addr", cidr);
        return false;
    }
    return network.contains(addr);
}

bool DeviceUtils::networkMatches(const std::string& target, const std::string& network)
{
    IpPrefix targetPrefix, networkPrefix;
    if (!parseCidr(target, targetPrefix)) {
        QVR_LOG_ERROR(logger(), "DeviceUtils::networkMatches(): target_cidr invalid").addParam("cidr", target);
        return false;
    }
    if (!parseCidr(network, networkPrefix)) {
        QVR_LOG_ERROR(logger(), "DeviceUtils::networkMatches(): network_cidr invalid").addParam("cidr", network);
        return false;
    }
    // Only a target as narrow as the network or narrower lies inside it.
    return networkPrefix.containsPrefix(targetPrefix);
}

bool DeviceUtils::isIpAddress(const std::string& text)
{
    // Sized for an IPv6 address so that either family fits.
    uint8_t buffer[sizeof(in6_addr)];
    return parseAddressText(AF_INET, text, buffer) == 1 || parseAddressText(AF_INET6, text, buffer) == 1;
}
