#pragma once

#include <string>

// The fixed appliance path (an absolute path such as "/etc/config/network")
// joined to $QVR_APPLIANCE_ROOT, which is empty on an appliance; tests point
// it at a tree of their own.
std::string appliancePath(const std::string& path);
