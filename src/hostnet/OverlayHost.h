#pragma once

// Everything the route manager and the devices-basic feature do outside
// themselves: the addresses and protocol-139 routes of an interface, the
// alert and device event to the server, and the post to the dispatcher.
// The system's host calls the device layer (route netlink) and the
// management client; a test or fuzz target records instead.

#include <string>

#include "device/NetInterface.h"
#include "device/OSUtils.h"

class JsonHash;
class JsonMessage;

class OverlayHost {
public:
    virtual ~OverlayHost() = default;

    // The process's host: the kernel of the calling thread's namespace and
    // the process's management client.
    static OverlayHost& system();

    // The IPv4 addresses with netmasks, in the host's order; false when the
    // address list cannot be read.
    virtual bool readAddresses(const NetInterface& interface, AddressPairList& out);
    virtual void addAddress(const NetInterface& interface, const std::string& address, const std::string& netmask);
    virtual void deleteAddress(const NetInterface& interface, const std::string& address, const std::string& netmask);
    // The protocol-139 IPv4 routes of the main table through the interface.
    virtual void readRoutes(const NetInterface& interface, RouteMap& out);
    // True when the kernel took the route.
    virtual bool addRoute(const NetInterface& interface, const Route& route);
    virtual void deleteRoute(const NetInterface& interface, const Route& route);

    // The alert passes to the callee.
    virtual void publishAlert(JsonHash* alert);
    virtual void publishDeviceEvent(const std::string& ip, const std::string& mac);
    // The message passes to the dispatcher.
    virtual void post(JsonMessage* message);
    // The MAC text of the service host's interface record.
    virtual std::string serviceMac();
};
