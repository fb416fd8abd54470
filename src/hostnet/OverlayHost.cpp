/*
 * Forwards each overlay host operation to the process's real facilities. Address and route calls
 * go to the device layer's interface functions, alerts and device events go to the M2Client
 * singleton, and posts go to the M2MsgHandler singleton. Every method is virtual, so a subclass
 * can record calls instead; system() hands out the one shared instance.
 */
#include "hostnet/OverlayHost.h"

#include "common/JsonMessage.h"
#include "features/HipService.h"
#include "mgmt/M2Client.h"
#include "mgmt/M2MsgHandler.h"

OverlayHost& OverlayHost::system()
{
    // A function-local static, built on the first call and shared by every later caller.
    static OverlayHost host;
    return host;
}

bool OverlayHost::readAddresses(const NetInterface& interface, AddressPairList& out)
{
    return getIPv4Addrs(interface, out);
}

void OverlayHost::addAddress(const NetInterface& interface, const std::string& address, const std::string& netmask)
{
    addInterfaceAddress(interface, address, netmask);
}

void OverlayHost::deleteAddress(const NetInterface& interface, const std::string& address, const std::string& netmask)
{
    deleteInterfaceAddress(interface, address, netmask);
}

void OverlayHost::readRoutes(const NetInterface& interface, RouteMap& out)
{
    readInterfaceRoutesV4(interface, out, "", 0);
}

bool OverlayHost::addRoute(const NetInterface& interface, const Route& route)
{
    return addInterfaceRoute(interface, route);
}

void OverlayHost::deleteRoute(const NetInterface& interface, const Route& route)
{
    deleteInterfaceRoute(interface, route);
}

void OverlayHost::publishAlert(JsonHash* alert)
{
    M2Client::getInstance().publishAlert(alert);
}

void OverlayHost::publishDeviceEvent(const std::string& ip, const std::string& mac)
{
    M2Client::getInstance().publishDeviceEvent(ip, mac);
}

void OverlayHost::post(JsonMessage* message)
{
    M2MsgHandler::getInstance().post(message);
}

std::string OverlayHost::serviceMac()
{
    HipService* service = HipService::instance();
    NetInterface* record = service ? service->getInterface() : nullptr;
    // Empty when there is no service or it has no interface record.
    return record ? record->mac : std::string();
}
