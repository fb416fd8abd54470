// libFuzzer target for the reading of dig's answer to an SRV query: any text
// gives at most one server per answer line, in priority order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "chanmodel/M2Utils.h"
#include "channels/MapServerInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string output(reinterpret_cast<const char*>(data), size);
    std::vector<MapServerInfo> servers;
    M2Utils::parseDigOutput(output, servers);
    size_t lines = 0;
    for (char c : output)
        lines += c == '\n';
    if (servers.size() > lines)
        std::abort();
    for (size_t i = 1; i < servers.size(); ++i)
        if (servers[i - 1].getPriority() > servers[i].getPriority())
            std::abort();
    for (MapServerInfo& server : servers)
        if (server.getUrl().find('\n') != std::string::npos)
            std::abort();
    return 0;
}
