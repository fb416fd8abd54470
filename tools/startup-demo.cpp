// Runs the start-up and stop steps of the hip daemon that exist so far, on the
// real foundation: it changes into the active profile, publishes the status
// variables (so `peeradm service status` sees a running daemon), logs through
// the profile's nodrik.conf settings, beats the local watchdog, installs a
// route of protocol 139 and removes it again at stop.
//
//   startup-demo [--seconds N] [--route PREFIX/LEN] [--dev IFNAME]

#include "common/BasicLog.h"
#include "common/HbClient.h"
#include "common/LogOutput.h"
#include "common/LogSetup.h"
#include "common/Profiles.h"
#include "common/StatusVars.h"
#include "common/ThreadUtils.h"
#include "device/DeviceUtils.h"
#include "device/nk_bridge.h"
#include "netlink/rtnl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

QVR_FILE_LOGGER("idcore")

namespace {

// Tags the route added at start-up and selects what rtnl_routes_clear removes at stop, so both
// calls must use this one value.
constexpr unsigned kHipRouteProtocol = 139;

// Defaults apply to any flag not given; --seconds N keeps the demo running for about N seconds.
struct Options {
    int seconds = 10;
    std::string route = "10.9.0.0/16";
    std::string device = "lo";
};

bool parseOptions(int argc, char** argv, Options& options)
{
    // Flags come in name/value pairs, so the loop stops before a lone trailing word; that word is
    // then rejected at the return, since the program name plus whole pairs always gives an odd
    // argc ("--seconds 5" gives 3).
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--seconds")
            options.seconds = std::atoi(argv[i + 1]);
        else if (name == "--route")
            options.route = argv[i + 1];
        else if (name == "--dev")
            options.device = argv[i + 1];
        else
            return false;
    }
    // A non-numeric or zero --seconds reads as 0 through atoi and fails here.
    return argc % 2 == 1 && options.seconds > 0;
}

bool enterActiveProfile()
{
    std::string marker, dirName, dir, displayName;
    if (!readCurrentProfile(marker, dirName, dir, displayName) || dir.empty()) {
        std::fprintf(stderr, "startup-demo: no active profile (create one with peeradm)\n");
        return false;
    }
    // Later steps run with the profile directory as the working directory.
    if (chdir(dir.c_str()) != 0) {
        std::fprintf(stderr, "startup-demo: cannot enter %s: %s\n", dir.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: startup-demo [--seconds N] [--route PREFIX/LEN] [--dev IFNAME]\n");
        return 2;
    }
    if (!enterActiveProfile())
        return 1;

    DeviceUtils::installHostServices();
    globalstate_set("hipd_state", "starting");
    globalstate_start();
    initLogging("idcore");
    HbClient::init("idcore", "127.0.0.1", 54179);
    HbClient heartbeat("main", 10);
    heartbeat.registerClient();

    std::string prefix = options.route.substr(0, options.route.find('/'));
    int length = std::atoi(options.route.substr(options.route.find('/') + 1).c_str());
    rtnl_handle* netlink = rtnl_open();
    // routed stays -1 when the netlink handle could not be opened, so the error log below reports
    // both that case and a failed add.
    int routed = netlink ? rtnl_route_add(netlink, AF_INET, prefix.c_str(), length, nullptr, nullptr,
                                          options.device.c_str(), 0, kHipRouteProtocol)
                         : -1;
    if (routed == 0)
        QVR_LOG_INFO(logger(), "overlay route installed")
            .addParam("route", options.route)
            .addParam("dev", options.device);
    else
        QVR_LOG_ERROR(logger(), "overlay route not installed").addParam("route", options.route).addLong("rc", routed);

    nk_set_hip_state(0);
    globalstate_set("hipd_state", "running");
    globalstate_set_int("peers.count", 0);
    QVR_LOG_INFO(logger(), "running").addLong("seconds", options.seconds).addLong("pid", getpid());
    QVR_LOG_WARNING(logger(), "no management server configured, staying offline");

    // Ten 100 ms rounds per second: the default 10 seconds gives 100 beats.
    for (int tick = 0; tick < options.seconds * 10; ++tick) {
        heartbeat.beat();
        sleepMicros(100000);
    }

    globalstate_set("hipd_state", "stopping");
    nk_set_hip_state(1);
    // Without a handle no route was added, so there is nothing to clear.
    if (netlink) {
        rtnl_routes_clear(netlink, AF_INET, kHipRouteProtocol);
        rtnl_close(netlink);
    }
    heartbeat.unregisterClient();
    QVR_LOG_INFO(logger(), "stopped");
    globalstate_set("hipd_state", "finished");
    globalstate_stop();
    drainLogOutput();
    return 0;
}
