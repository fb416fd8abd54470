/*
 * Fills in missing endpoint fields lazily: getHost and getPort parse the URL when their field is
 * unset, and getUrl builds a URL from host and port.
 */
#include "channels/MapServerInfo.h"

#include "common/StringUtils.h"

const std::string& MapServerInfo::getHost()
{
    if (host.empty())
        parseUrl();
    return host;
}

int MapServerInfo::getPort()
{
    if (port == 0)
        parseUrl();
    return port;
}

const std::string& MapServerInfo::getUrl()
{
    if (url.empty() && !host.empty() && port >= 1)
        buildUrl("https://", host, std::to_string(port), "", url);
    return url;
}

void MapServerInfo::parseUrl()
{
    if (!host.empty() || url.empty())
        return;
    std::string scheme;
    std::string urlHost;
    std::string urlPort;
    std::string path;
    if (!splitUrl(scheme, urlHost, urlPort, path, url))
        return;
    host = urlHost;
    int32_t value = 0;
    // A port that is no integer sets 0. Because the host is now set, later calls do not parse
    // again and the port stays 0.
    port = urlPort.empty() ? kDefaultPort : (parseIntArg(urlPort, value) ? value : 0);
}
