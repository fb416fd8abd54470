#pragma once

// A host kept in memory: hip0's addresses and protocol-139 routes as a
// kernel would hold them, every request in order, and what would have gone
// to the server or the dispatcher.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/JsonMessage.h"
#include "common/JsonNode.h"
#include "hostnet/OverlayHost.h"

namespace hostnettest {

class FakeOverlayHost : public OverlayHost {
public:
    bool readAddresses(const NetInterface&, AddressPairList& out) override
    {
        out.insert(out.end(), addresses.begin(), addresses.end());
        return true;
    }
    void addAddress(const NetInterface& interface, const std::string& address, const std::string& netmask) override
    {
        requests.push_back("addr add " + address + " " + netmask + " dev " + interface.name);
        addresses.emplace_back(address, netmask);
    }
    void deleteAddress(const NetInterface& interface, const std::string& address, const std::string& netmask) override
    {
        requests.push_back("addr del " + address + " " + netmask + " dev " + interface.name);
        std::erase(addresses, std::make_pair(address, netmask));
    }
    void readRoutes(const NetInterface&, RouteMap& out) override { out.insert(routes.begin(), routes.end()); }
    bool addRoute(const NetInterface&, const Route& route) override
    {
        requests.push_back("route add " + route.toString());
        if (refused.count(route.getNextHop()) != 0)
            return false;
        routes[route.prefixText()] = route;
        return true;
    }
    void deleteRoute(const NetInterface&, const Route& route) override
    {
        requests.push_back("route del " + route.toString());
        routes.erase(route.prefixText());
    }
    void publishAlert(JsonHash* alert) override
    {
        alerts.push_back(alert->toJson());
        delete alert;
    }
    void publishDeviceEvent(const std::string& ip, const std::string& mac) override
    {
        events.push_back(ip + " " + mac);
    }
    void post(JsonMessage* message) override { posted.emplace_back(message); }
    std::string serviceMac() override { return mac; }

    // The route texts ("10.1.0.0/16 via 1.0.0.9 src 10.9.0.1") on hip0.
    std::vector<std::string> routeTexts() const
    {
        std::vector<std::string> list;
        for (const auto& [key, route] : routes)
            list.push_back(route.toString());
        return list;
    }

    AddressPairList addresses;
    RouteMap routes;
    std::set<std::string> refused; // next hops the kernel refuses
    std::vector<std::string> requests;
    std::vector<std::string> alerts;
    std::vector<std::string> events;
    std::vector<std::unique_ptr<JsonMessage>> posted;
    std::string mac;
};

// Own device (peer 1, LSI 1.0.0.5) in group 1, which the policy pairs with
// group 2: peer 9 (1.0.0.9) hosts a /16 and a host inside it, peer 8
// (1.0.0.8) a /24 inside that /16, and peer 7 a device at its own LSI.
inline const char* const kDeviceConfig = R"({
  "nodrik:OWN:attributes": {"peer_id": 1, "devices_basic": {"device_ip": "10.9.0.1", "device_netmask": "255.255.255.0"}},
  "nodrik:OWN:devices": {"own": {"ip": "10.5.0.0/24", "ip_priv": "192.168.5.0/24"}},
  "nodrik:OWN:policy": {"p1": {"device_groups": [1, 2]}},
  "peer:1:attributes": {"nodrik_uid": "OWN", "lsi": "1.0.0.5"},
  "peer:7:attributes": {"nodrik_uid": "BHI@7", "lsi": "1.0.0.7"},
  "peer:8:attributes": {"nodrik_uid": "BHI@8", "lsi": "1.0.0.8"},
  "peer:9:attributes": {"nodrik_uid": "BHI@9", "lsi": "1.0.0.9"},
  "device_group:1:attributes": {"own": {"peer_id": 1, "ip": "10.5.0.0/24"}},
  "device_group:2:attributes": {"a": {"peer_id": 9, "ip": "10.1.0.0/16"}, "b": {"peer_id": 9, "ip": "10.1.2.3"},
                                "c": {"peer_id": 8, "ip": "10.1.2.0/24"}, "d": {"peer_id": 7, "ip": "1.0.0.7"}}
})";

} // namespace hostnettest
