#pragma once

#include <list>
#include <string>

class JsonArray;

// One of the device's own addresses on a network that carries the overlay.
class UnderlayIP {
public:
    UnderlayIP(const std::string& ip, const std::string& portNumber, bool ipv6, int priority, bool active,
               const std::string& portType);
    // ipv6 is true exactly when the ip text holds no ".".
    UnderlayIP(const std::string& ip, const std::string& portNumber, int priority, bool active,
               const std::string& portType);
    virtual ~UnderlayIP() = default;
    UnderlayIP(const UnderlayIP&) = default;
    UnderlayIP& operator=(const UnderlayIP&) = default;

    // The ip texts only.
    bool operator==(const UnderlayIP& o) const { return ip == o.ip; }

    std::string ip;
    bool ipv6 = false;
    std::string port_number;
    bool active = false;
    int priority = 0;
    std::string port_type;
};

// The underlay addresses in preference order, as reported to the management
// server. A list built from a missing array or a rejected element is invalid: it
// then reports no preferred address and writes an empty array.
class UnderlayIPs {
public:
    UnderlayIPs() = default;
    virtual ~UnderlayIPs() = default;

    // Keeps the array's order; a null array, an element that is not an object or
    // one without "ip" sets the invalid flag and ends the reading.
    static UnderlayIPs fromJson(const JsonArray* array);

    // Inserted before the first entry of lower priority: descending priority, and
    // insertion order among equal ones.
    void add(const std::string& ip, const std::string& portNumber, int priority, bool active,
             const std::string& portType);
    bool isValid() const { return !invalid; }
    // Empties the list; the invalid flag stays.
    void clear() { ips.clear(); }
    // A new array owned by the caller.
    JsonArray* toJson() const;
    std::string appendJson() const;
    // The ip of the first entry of the highest priority that is IPv4; "" when
    // none has a priority of 0 or more, or when the list is invalid.
    std::string getPreferredIPv4() const;

    bool invalid = false;
    std::list<UnderlayIP> ips;
};
