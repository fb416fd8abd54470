#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/ProcessRunner.h"

// Where the platform code finds the appliance's hardware: the probe programs
// and the kernel files it reads. The defaults are the appliance's own paths;
// tests point them at stand-in programs and a fake tree, since this machine
// has no device tree and /proc cannot be filled.
struct PlatformProbes {
    std::string dmidecode = "/usr/sbin/dmidecode";
    std::string lspci = "/usr/sbin/lspci";
    std::string lsusb = "/usr/bin/lsusb";
    std::string cpuinfo = "/proc/cpuinfo";
    std::string procXen = "/proc/xen";
    std::string deviceTreeModel = "/proc/device-tree/model";
    // The initial namespace's interfaces; another namespace's are under the
    // state directory's "ns" path.
    std::string sysClassNet = "/sys/class/net";
    // The state of the FIPS hardware security module: a status line that a
    // monitor refreshes, and the driver's own state.
    std::string fipsState = "/var/state/fips";
    std::string hsmDriverState = "/proc/cavium_nfbe/driver_state";
    // How long a program the platform code runs (the probes, uci) may take
    // before its process group is killed and the call counts as failed.
    std::chrono::milliseconds programDeadline = kDefaultProgramDeadline;
};

// A copy of the record in force.
PlatformProbes platformProbes();
// Replaces the record; a default-constructed one restores the appliance paths.
void setPlatformProbes(PlatformProbes probes);

// Runs a probe program with its constant arguments (argv[0] is added) and
// appends its standard output, trimmed at both ends. False when the program
// could not be started or was stopped at its deadline (then nothing is
// appended); its exit status does not count.
bool runProbe(const std::string& program, const std::vector<std::string>& args, std::string& output);
