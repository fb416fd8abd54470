// The process-wide list of wireless interfaces and the selected one.

#include "netlink/iwnl.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// The wireless-extensions name request of <linux/wireless.h>, whose headers
// clash with <net/if.h>; its answer fits an ifreq.
constexpr unsigned long SIOCGIWNAME_REQUEST = 0x8B01;

// Keeps a null-terminated array of heap copies of wireless interface names, plus the index of the
// selected one. A rebuild reads the names from the device-statistics file, keeps those the probe
// accepts, and leaves the last listed name selected (or none if nothing was accepted).
// iwnl_select_interface can then pick another name, and iwnl_selected_interface hands it to the
// request code. The file path and probe can be replaced beforehand; with no probe, a socket opened
// only for the rebuild asks the kernel about each name.
char* interfaces[IWNL_MAX_INTERFACES];
int selectedIndex = -1;

const char* devFile = nullptr;
iwnl_wireless_probe probe = nullptr;
int querySocket = -1; // open during a rebuild that asks the kernel

bool kernelSaysWireless(const char* ifname)
{
    // Outside a rebuild the socket is closed, so every name then counts as not wireless.
    if (querySocket < 0)
        return false;
    ifreq request {};
    // Cut to what the request holds; a longer name is no interface anyway.
    strncpy(request.ifr_name, ifname, IFNAMSIZ - 1);
    return ioctl(querySocket, SIOCGIWNAME_REQUEST, &request) == 0;
}

} // namespace

void iwnl_set_interface_source(const char* file, iwnl_wireless_probe check)
{
    // Both pointers are stored as given, not copied, so the path must stay valid until the next
    // rebuild. Null restores /proc/net/dev and the kernel query.
    devFile = file;
    probe = check;
}

int iw_get_interface_list(char* list[], int capacity)
{
    selectedIndex = -1;
    if (!list || capacity <= 0)
        return 0;
    // Old names are freed only up to the first null, so the array must stay null-terminated
    // between calls.
    for (int i = 0; i < capacity && list[i]; ++i) {
        free(list[i]);
        list[i] = nullptr;
    }
    const iwnl_wireless_probe isWireless = probe ? probe : kernelSaysWireless;
    if (!probe) {
        querySocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (querySocket < 0)
            iwnl_log(LOG_ERR, "%s: can not open socket", "iw_get_interface_list");
    }
    FILE* in = fopen(devFile ? devFile : "/proc/net/dev", "re");
    if (!in) {
        iwnl_log(LOG_ERR, "can not open /proc/net/dev");
    } else {
        char line[8192];
        int count = 0;
        while (fgets(line, sizeof(line), in)) {
            char* colon = strchr(line, ':');
            if (!colon)
                continue;
            *colon = '\0';
            char* name = line;
            while (isspace(static_cast<unsigned char>(*name)))
                ++name;
            // Names are cut to IFNAMSIZ-1 characters, the same limit kernelSaysWireless applies.
            name[strnlen(name, IFNAMSIZ - 1)] = '\0';
            if (!isWireless(name))
                continue;
            // One slot is kept for the terminating null: with capacity 4, at most 3 names are
            // stored.
            if (count >= capacity - 1)
                break;
            char* copy = strdup(name);
            if (!copy)
                break;
            list[count++] = copy;
            list[count] = nullptr;
            // selectedIndex counts the stored names as count-1, so the return value is the count
            // and the last stored name ends up selected.
            ++selectedIndex;
        }
        fclose(in);
    }
    if (querySocket >= 0) {
        close(querySocket);
        querySocket = -1;
    }
    return selectedIndex + 1;
}

void iwnl_build_interface_list()
{
    iw_get_interface_list(interfaces, IWNL_MAX_INTERFACES);
}

int iwnl_select_interface(const char* name)
{
    selectedIndex = -1;
    if (!name)
        return -1;
    const size_t length = strlen(name);
    for (int i = 0; i < IWNL_MAX_INTERFACES && interfaces[i]; ++i) {
        // Compares only the length of the given name, case-insensitively: "WLAN" selects "wlan0",
        // and an empty name selects the first entry.
        if (strncasecmp(interfaces[i], name, length) == 0) {
            selectedIndex = i;
            break;
        }
    }
    return selectedIndex;
}

const char* iwnl_selected_interface()
{
    if (selectedIndex < 0 || selectedIndex >= IWNL_MAX_INTERFACES)
        return nullptr;
    return interfaces[selectedIndex];
}
