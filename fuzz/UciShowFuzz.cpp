// libFuzzer target for the generated network packages. The input is any
// "uci show" text; what the reader accepts goes through the edge device's
// and the server's generator. Every line of their text is a package, config,
// option or list line, and no value holds a quote or a control character:
// nothing read from uci can add lines or commands to the imported file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzScratch.h"
#include "common/BasicLog.h"
#include "platform/NetworkConfigText.h"
#include "platform/PlatformUtils.h"

namespace {

using fuzzscratch::check;

std::map<std::string, Port> ports()
{
    std::istringstream file("port1=eth0,shared,prio:5,zone:lan\nport2=eth1,shared,zone:lan\n"
                            "port3=eth2,device\nvlan1.7=eth2.7,device\nport4=eth3,ha\nport5=eth4\n"
                            "Cellular=wwan1,shared,prio:20,zone:wan\nWiFi=wlan0,shared,zone:wan\n");
    std::map<std::string, Port> map;
    PlatformUtils::readPortsByInterface(map, file);
    return map;
}

bool startsWith(const std::string& line, const char* prefix)
{
    return line.rfind(prefix, 0) == 0;
}

void checkText(const std::string& text)
{
    std::istringstream in(text);
    bool first = true;
    for (std::string line; std::getline(in, line); first = false) {
        if (first) {
            check(line == "package network");
            continue;
        }
        if (line.empty())
            continue;
        check(startsWith(line, "config ") || startsWith(line, "\toption ") || startsWith(line, "\tlist "));
        size_t quotes = 0;
        for (size_t i = 0; i < line.size(); ++i) {
            const auto byte = static_cast<unsigned char>(line[i]);
            check((byte >= 0x20 && byte != 0x7f) || (i == 0 && line[i] == '\t'));
            check(line[i] != '"' && line[i] != '\\');
            quotes += line[i] == '\'' ? 1 : 0;
        }
        // One quoted word at the end at most: the name or the value.
        check(quotes == 0 || (quotes == 2 && line.back() == '\''));
    }
}

} // namespace

// Nothing drains log records here.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setDefaultLogLevel(BasicLog::FATAL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::map<std::string, Port> configured = ports();
    static const NodrikLayout layout = nodrikLayout(configured);
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<UciShowLine> lines;
    std::string bad;
    if (!parseUciShow(text, lines, bad))
        return 0;
    const bool transparent = size > 0 && (data[0] & 1) != 0;
    const bool stp = size > 0 && (data[0] & 2) != 0;
    checkText(nodrikNetworkText(layout, lines, transparent, stp));
    checkText(serverNetworkText(configured, lines));
    return 0;
}
