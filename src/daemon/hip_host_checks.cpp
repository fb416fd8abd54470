// Facts about the host that start-up checks: the kernel version and the
// device address settings.

#include <arpa/inet.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "daemon/hip_daemon.h"
#include "device/nk_bridge.h"

namespace {

// Recorded for the record: nothing in the daemon depends on them.
int kernelMajor = 0;
int kernelMinor = 0;

bool validAddress(const char* text)
{
    in_addr parsed;
    return inet_pton(AF_INET, text, &parsed) == 1;
}

} // namespace

int linux_kernel_version_from(const char* release, int* major, int* minor)
{
    // The first dot is looked for only within the first 16 characters. For "5.15.0-91-generic" it
    // is at index 1, and strtol stops at the next non-digit, so major is 5 and minor is 15.
    const char* dot = static_cast<const char*>(memchr(release, '.', strnlen(release, 16)));
    if (dot == nullptr)
        return -1;
    *major = static_cast<int>(strtol(release, nullptr, 10));
    *minor = static_cast<int>(strtol(dot + 1, nullptr, 10));
    return 0;
}

int get_linux_kernel_version()
{
    utsname name;
    if (uname(&name) != 0) {
        int error = errno;
        nk_clog(BasicLog::ERROR, "%s: uname() failed: %s\n", "get_linux_kernel_version", strerror(error));
        // The errno value is returned, which is nonzero, so callers treat it as a failure just
        // like -1.
        return error;
    }
    if (linux_kernel_version_from(name.release, &kernelMajor, &kernelMinor) != 0) {
        nk_clog(BasicLog::ERROR, "%s: failed to parse Linux kernel version.\n", "get_linux_kernel_version");
        return -1;
    }
    nk_clog(BasicLog::INFO, "%s: Linux kernel version detected: %d.%d.\n", "get_linux_kernel_version", kernelMajor,
            kernelMinor);
    return 0;
}

int check_device_ip_settings()
{
    char* ip = nk_get_app_config_value("device_ip");
    char* mask = nk_get_app_config_value("device_mask");
    int rc = 0;
    // A missing or empty device_ip fails without a log line. An unparsable one is logged.
    if (ip == nullptr || ip[0] == '\0') {
        rc = -1;
    } else if (!validAddress(ip)) {
        nk_clog(BasicLog::ERROR, "Invalid IP address for configuration setting %s = %s", "device_ip", ip);
        rc = -1;
    } else {
        // An unset or empty device_mask is checked as 255.255.255.0.
        const char* maskText = mask != nullptr && mask[0] != '\0' ? mask : "255.255.255.0";
        if (!validAddress(maskText)) {
            nk_clog(BasicLog::ERROR, "Invalid IP mask for configuration setting  %s = %s", "device_mask", maskText);
            rc = -1;
        }
    }
    // Both values are freed on every path, and free does nothing with a null pointer.
    free(ip);
    free(mask);
    return rc;
}
