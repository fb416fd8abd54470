#pragma once

#include <string>

// One management-server endpoint. Host and port are filled from the URL, and
// the URL from host and port, when asked for and missing.
class MapServerInfo {
public:
    static constexpr int kDefaultPort = 8096;

    MapServerInfo() = default;
    MapServerInfo(const std::string& host, int port, int priority) : host(host), port(port), priority(priority) {}
    virtual ~MapServerInfo() = default;
    MapServerInfo(const MapServerInfo&) = default;
    MapServerInfo& operator=(const MapServerInfo&) = default;

    const std::string& getHost();
    int getPort();
    // "https://host:port" (the host in brackets when it holds a colon); ""
    // without a host or with port 0.
    const std::string& getUrl();
    // Host and port from the URL (port 8096 when it names none), while the
    // host is empty.
    void parseUrl();

    int getPriority() const { return priority; }
    void setPriority(int value) { priority = value; }
    void setCaPath(const std::string& text) { caPath = text; }
    void setCertPath(const std::string& text) { certPath = text; }
    void setKeyPath(const std::string& text) { keyPath = text; }
    void setKeyPassword(const std::string& text) { keyPassword = text; }
    void setUrl(const std::string& text) { url = text; }
    const std::string& getCaPath() const { return caPath; }
    const std::string& getCertPath() const { return certPath; }
    const std::string& getKeyPath() const { return keyPath; }
    // Never to be logged.
    const std::string& getKeyPassword() const { return keyPassword; }

private:
    std::string host;
    int port = 0;
    int priority = 99;
    std::string certPath;
    std::string keyPath;
    std::string keyPassword;
    std::string caPath;
    std::string url;
};
