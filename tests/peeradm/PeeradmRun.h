#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "peeradm/CommandDispatch.h"

namespace peeradmtest {

struct RunResult {
    int exitStatus;
    std::string out;
};

// One run of the tool's entry point with the given words after the program
// name, its output captured.
inline RunResult runPeeradm(const std::vector<std::string>& words)
{
    std::vector<std::string> storage {"peeradm"};
    storage.insert(storage.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& word : storage)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::ostringstream out;
    const int status = peeradmMain(static_cast<int>(storage.size()), argv.data(), out);
    return {status, out.str()};
}

} // namespace peeradmtest
