#pragma once

#include <string>

#include "hipcfg/hipcfg_identity.h"

// The IPv6 text of a HIT, as the plug-in's tables key peers by it.
inline std::string hitText(const hip_hit& hit)
{
    char text[HIT_TEXT_SIZE] = {};
    hipcfg_hit_to_str(text, hit);
    return text;
}
