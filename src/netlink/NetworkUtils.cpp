/*
 * Turns address and host texts into socket addresses through getaddrinfo, and socket addresses
 * back into numeric text through getnameinfo. Every text first passes usableHost, which refuses it
 * with EAI_NONAME. StrToAddr accepts only numeric texts, while lookup and dns_resolve also resolve
 * names. The extern "C" functions wrap these for C callers and turn null arguments into error
 * codes or empty results.
 */
#include "netlink/NetworkUtils.h"

#include "common/BasicLog.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

QVR_FILE_LOGGER("basiclib")

namespace {

// getaddrinfo reads up to the first NUL: a text with an embedded one would
// resolve as its first part.
bool usableHost(const StringArg& host)
{
    // Example: a StringArg of length 8 whose fourth byte is NUL has strlen 3, so the lengths
    // differ and the text is refused.
    return std::strlen(host.c_str()) == size_t(host.length());
}

socklen_t addressLength(const sockaddr* addr)
{
    // Any family other than AF_INET is given the IPv6 length.
    return addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

} // namespace

namespace NetworkUtils {

int StrToAddr(const StringArg& host, sockaddr* out, size_t outSize)
{
    if (host.isEmpty())
        return 0;
    addrinfo hints {};
    // AI_NUMERICHOST makes getaddrinfo fail instead of resolving a name, and AF_UNSPEC accepts
    // both families.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    addrinfo* result = nullptr;
    int rc = usableHost(host) ? getaddrinfo(host.c_str(), nullptr, &hints, &result) : EAI_NONAME;
    // The result is freed here because the error path below returns without freeing it. An IPv6
    // result does not fit a buffer of sizeof(sockaddr_in) and gives EAI_OVERFLOW. A null out skips
    // the size check, so the call then only tests whether the text parses.
    if (rc == 0 && out && result->ai_addrlen > outSize) {
        freeaddrinfo(result);
        rc = EAI_OVERFLOW;
    }
    if (rc != 0) {
        QVR_LOG_WARNING(logger(), "NetworkUtils::StrToAddr failed")
            .addParam("query", host)
            .addLong("rc", rc)
            .addParam("msg", gai_strerror(rc));
        return rc;
    }
    if (out)
        std::memcpy(out, result->ai_addr, result->ai_addrlen);
    freeaddrinfo(result);
    return 0;
}

int StrToAddr(const StringArg& host, sockaddr_storage* out)
{
    return StrToAddr(host, reinterpret_cast<sockaddr*>(out), sizeof(sockaddr_storage));
}

int lookup(const StringArg& host, const std::function<void(const sockaddr*)>& fn)
{
    if (host.isEmpty())
        return 0;
    if (!usableHost(host))
        return EAI_NONAME;
    addrinfo hints {};
    addrinfo* result = nullptr;
    // Zeroed hints ask for every family and socket type and allow names, so one address can come
    // back in several entries. Failures are returned without being logged here.
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0)
        return rc;
    for (addrinfo* ai = result; ai; ai = ai->ai_next)
        fn(ai->ai_addr);
    freeaddrinfo(result);
    return 0;
}

std::string addrToString(const sockaddr* addr)
{
    char buf[46];
    if (!addr || network_utils_getnameinfo(addr, buf, sizeof buf) != 0)
        return "";
    return buf;
}

} // namespace NetworkUtils

bool dns_resolve(std::vector<sockaddr_storage>& out, const StringArg& host)
{
    out.clear();
    if (host.isEmpty())
        return false;
    addrinfo hints {};
    addrinfo* result = nullptr;
    int rc = usableHost(host) ? getaddrinfo(host.c_str(), nullptr, &hints, &result) : EAI_NONAME;
    if (rc != 0) {
        QVR_LOG_WARNING(logger(), "dns resolution failed").addParam("query", host);
        return false;
    }
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
        sockaddr_storage record {};
        // Only the family and address are copied into a zeroed record, so port, flow info and
        // scope id stay 0. Entries of another family or an unexpected length are skipped, and a
        // repeated address is kept once per entry.
        if (ai->ai_family == AF_INET && ai->ai_addrlen == sizeof(sockaddr_in)) {
            auto* sin = reinterpret_cast<sockaddr_in*>(&record);
            sin->sin_family = AF_INET;
            sin->sin_addr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen == sizeof(sockaddr_in6)) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&record);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_addr = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
        } else {
            continue;
        }
        out.push_back(record);
    }
    freeaddrinfo(result);
    return true;
}

extern "C" int network_utils_str_to_addr(const char* host, struct sockaddr_storage* out)
{
    if (!host)
        return EAI_NONAME;
    return NetworkUtils::StrToAddr(host, out);
}

extern "C" int network_utils_getnameinfo(const struct sockaddr* addr, char* buf, int size)
{
    if (!addr || !buf || size <= 0)
        return EAI_FAIL;
    // NI_NUMERICHOST keeps getnameinfo from doing a reverse lookup.
    return getnameinfo(addr, addressLength(addr), buf, socklen_t(size), nullptr, 0, NI_NUMERICHOST);
}

extern "C" int network_utils_lookup(const char* host, void* context, void (*callback)(const struct sockaddr*, void*))
{
    if (!host || !callback)
        return EAI_NONAME;
    // The lambda carries the C callback and its context into the std::function that lookup
    // expects.
    return NetworkUtils::lookup(host, [context, callback](const sockaddr* addr) { callback(addr, context); });
}

extern "C" int network_utils_dns_resolve(struct sockaddr_storage* out, const char* host)
{
    if (!out)
        return 0;
    // out is zeroed before any check, so each 0 result leaves an all-zero record; of several
    // addresses only the first is returned.
    std::memset(out, 0, sizeof *out);
    std::vector<sockaddr_storage> records;
    if (!host || !dns_resolve(records, host) || records.empty())
        return 0;
    *out = records.front();
    return 1;
}
