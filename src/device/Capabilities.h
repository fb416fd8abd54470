#pragma once

#include <set>
#include <string>
#include <vector>

// The capability names the application edition announces, in load order.
const std::vector<std::string>& applicationCapabilities();

// Adds the trimmed, non-empty lines of a capabilities file to the set. A file
// that is not there logs a WARNING with the given text and adds nothing.
void addCapabilitiesFromFile(std::set<std::string>& capabilities, const std::string& path, const char* missingMessage);
