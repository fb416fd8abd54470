/*
 * Prefixes a fixed path with $QVR_APPLIANCE_ROOT, or nothing when unset.
 */
#include "device/AppliancePath.h"

#include <cstdlib>

std::string appliancePath(const std::string& path)
{
    const char* root = std::getenv("QVR_APPLIANCE_ROOT");
    return (root != nullptr ? std::string(root) : std::string()) + path;
}
