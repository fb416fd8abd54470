// The process's DHCP and overlay firewall features, registered as "Dhcp" and
// "OverlayFirewall" while the program's static objects are built. Kept apart
// so that only the daemon, which links this library whole, gets them; tests
// build their own.
#include "hostnet/DhcpFeature.h"
#include "hostnet/OverlayFirewallFeature.h"

namespace {

DhcpFeaturePluggableImpl dhcp;
OverlayFirewallFeaturePluggableImpl overlayFirewall;

} // namespace
