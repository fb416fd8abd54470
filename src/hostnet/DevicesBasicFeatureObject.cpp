// The process's devices-basic feature, registered as "DevicesBasic" while
// the program's static objects are built. Kept apart so that only the
// daemon, which links this library whole, gets it; tests build their own.
#include "hostnet/DevicesBasicFeature.h"
#include "hostnet/OverlayHost.h"

namespace {

DevicesBasicFeaturePluggableImpl devicesBasic(OverlayHost::system());

} // namespace
