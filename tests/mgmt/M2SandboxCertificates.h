#pragma once

#include "support/TestCa.h"
#include "support/TestIdentity.h"

namespace mgmttest {

// Certificates made once for a program: the device's trusted CA with the
// server certificates it issues (a second one for a server that changed its
// certificate), and a CA the device does not trust.
struct Certificates {
    testsupport::TestCa trusted {"Server CA"};
    testsupport::TestCa other {"Other CA"};
    Certificates()
    {
        trusted.issue("server", "/CN=m2", "IP:10.77.0.1,DNS:m2.test.lan");
        trusted.issue("second", "/CN=m2", "IP:10.77.0.1,DNS:m2.test.lan");
        trusted.issue("wrongname", "/CN=m2.test.lan", "DNS:other.test.lan,IP:10.77.0.9");
        trusted.issueExpired("expired", "/CN=m2", "IP:10.77.0.1,DNS:m2.test.lan");
        other.issue("server", "/CN=m2", "IP:10.77.0.1,DNS:m2.test.lan");
    }
};

inline Certificates& certificates()
{
    static Certificates made;
    return made;
}

// The device's identity, made once.
inline testsupport::TestIdentity& identity()
{
    static testsupport::TestIdentity made;
    return made;
}

} // namespace mgmttest
