#pragma once

#include <string>

#include "common/Profiles.h"
#include "common/StringArg.h"

// What "profile details" shows of one profile; every field stays empty until
// it is read from the profile.
struct ProfileDetails {
    ProfileInfo profile;
    std::string network;
    StringList networks;
    std::string deviceId;
    std::string overlayDeviceIp;
    std::string overlayMask;
    std::string ostrelHost;
    std::string ostrelPort;
    std::string logLevel;
};
