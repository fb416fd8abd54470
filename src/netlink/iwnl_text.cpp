// Texts of the wireless records: channels, interface types, widths, MACs.

#include "netlink/iwnl.h"

#include <cstdio>

// For example, 2412 gives 1, 5180 gives 36, 4920 gives 184 and 60480 gives 2; anything above 45000
// and outside 58320 to 64800 gives 0.
int iwnl_freq_to_channel(int freq)
{
    // IEEE 802.11 channel numbering; the 2.4 GHz rule has no lower bound.
    if (freq == 2484)
        return 14;
    if (freq < 2484)
        return (freq - 2407) / 5;
    // This test has to come before the general rule below, which would give 4920 the value -16
    // instead of 184.
    if (freq >= 4910 && freq <= 4980)
        return (freq - 4000) / 5;
    if (freq <= 45000)
        return (freq - 5000) / 5;
    if (freq >= 58320 && freq <= 64800)
        return (freq - 56160) / 2160;
    return 0;
}

const char* iwnl_iftype_name(int iftype)
{
    static const char* const names[] = {
        "Unspecified", "IBSS",       "Managed",    "AP",     "AP/VLAN",    "WDS",
        "Monitor",     "Mesh Point", "P2P-Client", "P2P-GO", "P2P-Device", "Outside of a BSS",
    };
    if (iftype >= 0 && iftype < static_cast<int>(sizeof(names) / sizeof(names[0])))
        return names[iftype];
    // An unknown type is formatted into a per-thread buffer, so the pointer stays valid until the
    // next unknown lookup on the same thread.
    thread_local char unknown[32];
    snprintf(unknown, sizeof(unknown), "Unknown mode (%d)", iftype);
    return unknown;
}

const char* iwnl_channel_width_name(int width)
{
    switch (width) {
    case 0:
        return "20 MHz (no HT)";
    case 1:
        return "20 MHz";
    case 2:
        return "40 MHz";
    case 3:
        return "80 MHz";
    case 4:
        return "80+80 MHz";
    case 5:
        return "160 MHz";
    default:
        return "unknown";
    }
}

const char* iwnl_channel_type_name(int type)
{
    switch (type) {
    case 0:
        return "NO HT";
    case 1:
        return "HT20";
    case 2:
        return "HT40-";
    case 3:
        return "HT40+";
    default:
        return "unknown";
    }
}

void iwnl_mac_to_str(char* out, const unsigned char* mac)
{
    // out must hold at least 18 bytes, the bound handed on here.
    rtnl_mac_to_str(out, 18, mac);
}
