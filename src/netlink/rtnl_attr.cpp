// Attribute builders and the attribute walk.

#include "netlink/rtnl_internal.h"

#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <syslog.h>

namespace {

// Where the next attribute starts, or -1 when one of `length` payload bytes
// does not fit the bound (rta_len is 16 bits wide, so neither may it exceed that).
int attrStart(const nlmsghdr* msg, int bound, int length)
{
    // Fails for a null message, a negative length, or a payload whose RTA_LENGTH would pass
    // 0xFFFF; with the 4-byte rtattr header the largest payload is 65531 bytes.
    if (!msg || length < 0 || length > 0xFFFF - static_cast<int>(RTA_LENGTH(0)))
        return -1;
    // The attribute goes at the 4-byte-aligned end of the message: an nlmsg_len of 30 gives a
    // start of 32.
    const int start = static_cast<int>(NLMSG_ALIGN(msg->nlmsg_len));
    // The padded size must fit: with bound 100 and start 92, a 2-byte payload needs RTA_SPACE 8
    // and fits exactly, while a 5-byte one needs 12 and fails.
    if (start + static_cast<int>(RTA_SPACE(length)) > bound)
        return -1;
    return start;
}

// Writes only the header and the payload at start. The caller has already checked the room with
// attrStart and is the one that updates nlmsg_len.
rtattr* writeAttr(nlmsghdr* msg, int start, int type, const void* data, int length)
{
    auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(msg) + start);
    rta->rta_type = static_cast<unsigned short>(type);
    rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    // A zero length copies nothing, so empty attributes such as nest headers may pass null data.
    if (length > 0)
        memcpy(RTA_DATA(rta), data, static_cast<size_t>(length));
    return rta;
}

} // namespace

int addattr_l(nlmsghdr* msg, int bound, int type, const void* data, int length)
{
    const int start = attrStart(msg, bound, length);
    if (start < 0) {
        fprintf(stderr, "addattr_l ERROR: message exceeded bound of %d\n", bound);
        return -1;
    }
    writeAttr(msg, start, type, data, length);
    const int space = static_cast<int>(RTA_SPACE(length));
    // Zeroes the tail padding: a 6-byte payload has RTA_LENGTH 10 and RTA_SPACE 12, so 2 bytes are
    // cleared.
    memset(reinterpret_cast<char*>(msg) + start + RTA_LENGTH(length), 0,
           static_cast<size_t>(space) - RTA_LENGTH(length));
    // nlmsg_len ends after the padding, so the next attribute starts aligned.
    msg->nlmsg_len = static_cast<uint32_t>(start + space);
    return 0;
}

int rtnl_addattr_raw(nlmsghdr* msg, int bound, int type, const void* data, int length)
{
    const int start = attrStart(msg, bound, length);
    if (start < 0)
        return -1;
    writeAttr(msg, start, type, data, length);
    // Unlike addattr_l, nlmsg_len stops at the payload and no padding or error line is written;
    // the next attrStart aligns the start again.
    msg->nlmsg_len = static_cast<uint32_t>(start + RTA_LENGTH(length));
    return 0;
}

int rtnl_addattr32(nlmsghdr* msg, int bound, int type, uint32_t value)
{
    return addattr_l(msg, bound, type, &value, sizeof(value));
}

int rtnl_addattr16(nlmsghdr* msg, int bound, int type, uint16_t value)
{
    return addattr_l(msg, bound, type, &value, sizeof(value));
}

int rtnl_addattr_addr(nlmsghdr* msg, int family, int bound, int type, const char* text)
{
    unsigned char bytes[16];
    int length = 0;
    if (family == AF_INET)
        length = 4;
    else if (family == AF_INET6)
        length = 16;
    else
        return -1;
    if (!text || inet_pton(family, text, bytes) != 1)
        return -1;
    return rtnl_addattr_raw(msg, bound, type, bytes, length);
}

rtattr* rtnl_nest_start(nlmsghdr* msg, int bound, int type)
{
    if (!msg)
        return nullptr;
    auto* nest = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(msg) + NLMSG_ALIGN(msg->nlmsg_len));
    if (addattr_l(msg, bound, type, nullptr, 0) < 0)
        return nullptr;
    return nest;
}

void rtnl_nest_end(nlmsghdr* msg, rtattr* nest)
{
    if (!msg || !nest)
        return;
    const char* end = reinterpret_cast<char*>(msg) + NLMSG_ALIGN(msg->nlmsg_len);
    nest->rta_len = static_cast<unsigned short>(end - reinterpret_cast<char*>(nest));
}

int rtnl_parse_attrs(rtattr* table[], int max, rtattr* rta, int length)
{
    // table needs max + 1 entries. It is cleared first so absent types read as null; types above
    // max are skipped, and a repeated type keeps its last occurrence.
    memset(table, 0, sizeof(rtattr*) * static_cast<size_t>(max + 1));
    while (RTA_OK(rta, length)) {
        if (rta->rta_type <= max)
            table[rta->rta_type] = rta;
        rta = RTA_NEXT(rta, length);
    }
    // An unpadded last attribute leaves the count below 0: nothing remains then.
    if (length > 0) {
        const int rtaLen = length >= static_cast<int>(sizeof(rta->rta_len)) ? rta->rta_len : 0;
        rtnl_log(LOG_ERR, "NLMSG_ERROR: Deficit %d, rta_len=%d\n", length, rtaLen);
    }
    // Always 0: leftover bytes are only logged.
    return 0;
}
