#pragma once

#include "common/StringArg.h"

#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Numeric address texts to socket addresses, host-name resolution, and the
// numeric text of a socket address.
namespace NetworkUtils {

// The numeric address text (no names) as a socket address with port 0. 0 on
// success or for an empty host (out untouched); else the resolver's error code,
// EAI_OVERFLOW when the address does not fit outSize bytes.
int StrToAddr(const StringArg& host, sockaddr* out, size_t outSize);
int StrToAddr(const StringArg& host, sockaddr_storage* out);
// Calls fn once per resolver result, in the resolver's order (usually once per
// socket type, so addresses repeat). 0, or the resolver's error code.
int lookup(const StringArg& host, const std::function<void(const sockaddr*)>& fn);
// The numeric host text; "" when it cannot be made.
std::string addrToString(const sockaddr* addr);

} // namespace NetworkUtils

// The host's IPv4 and IPv6 addresses (family and address only) replace out.
// False for an empty host or a resolver error; true, possibly with no record,
// otherwise.
bool dns_resolve(std::vector<sockaddr_storage>& out, const StringArg& host);

extern "C" {
// NetworkUtils::StrToAddr into a whole storage record.
int network_utils_str_to_addr(const char* host, struct sockaddr_storage* out);
// The numeric host text into buf; getnameinfo's result.
int network_utils_getnameinfo(const struct sockaddr* addr, char* buf, int size);
int network_utils_lookup(const char* host, void* context, void (*callback)(const struct sockaddr*, void*));
// The first address of the host into out (zeroed first); 1 when one was found.
int network_utils_dns_resolve(struct sockaddr_storage* out, const char* host);
}
