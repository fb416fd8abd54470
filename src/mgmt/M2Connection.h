#pragma once

#include <openssl/ssl.h>
#include <pthread.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/JsonNode.h"
#include "mgmt/M2Message.h"
#include "mgmt/M2MessageReader.h"
#include "mgmt/M2StatusHandler.h"
#include "netlink/IpAddr.h"
#include "netlink/IpPrefix.h"

class MapServerInfo;

// The underlay interface to bind the connection to for one address family.
struct UnderlayChoice {
    IpPrefix address;
    std::string iface;
};

// The TLS connection to the management server: its states, its session, its
// queues, and the transport the connection thread runs on (time-outs, the TLS
// context from the device identity, the TCP connect, the handshake, reads and
// writes, and the one-second readiness waits every blocking step is made of).
// Abstract: the client supplies what happens on a session and on messages.
class M2Connection {
public:
    using Config = std::map<std::string, std::string>;

    M2Connection();
    M2Connection(const M2Connection&) = delete;
    M2Connection& operator=(const M2Connection&) = delete;

    // Reads "m2_connect_timeout", "m2_message_timeout" and "m2_poll_timeout";
    // absent or 0 gives 30, 60 and 30.
    virtual void configure(const Config& config);
    virtual void getServerList(std::vector<MapServerInfo>& list);
    virtual void connected(const M2Message& reply, const bool* managed) = 0;
    virtual void disconnected() = 0;
    virtual void seedRandom();
    // Every received message that is not a status reply; the callee owns it.
    virtual void handlePollResponse(std::unique_ptr<M2Message> message) = 0;
    virtual void handleSubscriptionStatus(const M2Message* reply, const M2Message* request) = 0;
    virtual bool skipConnectDelay() = 0;
    virtual ~M2Connection();
    virtual void onNewSession(const M2Message* reply, const M2Message* request);
    virtual void reconfigure(const Config& config);

    // The TLS client context from the device identity, or none.
    SSL_CTX* initSSL();
    // A connected socket (above 0), 0 when none was made, -1 when the host
    // does not resolve.
    int createSocketConnection(const std::string& host, int port);
    void doSSLHandshake();
    // Reads and hands on all there is; false when the connection is over.
    // `want`: 1 when TLS waits to read, 2 when it waits to write.
    bool sslRead(int& want);
    bool sslWrite(const char* data, size_t length, size_t& written, int& want);
    // flags: 1 readable, 2 writable; up to `seconds` one-second waits.
    // 0 error, 1 readable, 2 writable, 3 both, 4 time-out or stop.
    int pollSocketIO(int fd, int flags, int seconds);

    void setSslState(int value);
    int getSslState();
    std::string getServerHost() const;
    std::string getServerPort() const;
    std::string getHttpsPort() const;

    static const char* errnoName(int code);
    static const char* sslErrorName(int code);

protected:
    // Bytes of one read: to the reader, and each message on. False when the
    // reader refused an overlong line.
    virtual bool handlePollData(char* data, size_t length);
    void closeSocket();

    int32_t connState = 0;
    std::string sessionId;
    std::string instanceId;
    std::unique_ptr<JsonHash> serverCapabilities;
    std::string serverUrl;
    std::map<int32_t, std::array<UnderlayChoice, 2>> underlays;
    int16_t reconnectDelayBase = 5;
    int16_t reconnectDelayRange = 10;
    int16_t firstDelayBase = 0;
    int16_t firstDelayRange = 30;
    int16_t messageTimeout = 60;
    int16_t connectTimeout = 30;
    int16_t pollTimeout = 30;
    std::map<std::string, std::string> serverIdentity;
    int32_t sslState = 0;
    M2MessageReader reader;
    bool busy = false;
    bool shutdown = false;
    bool reconnectRequested = false;
    SSL_CTX* sslContext = nullptr;
    SSL* ssl = nullptr;
    // -1: none (descriptor 0 is a valid descriptor).
    int socketFd = -1;
    IpAddr localAddress;
    std::string boundInterface;
    IpAddr serverAddress;
    std::list<std::unique_ptr<M2StatusHandler>> statusHandlers;
    std::deque<std::unique_ptr<M2Message>> sendQueue;
    std::deque<std::pair<std::unique_ptr<M2Message>, std::unique_ptr<M2StatusHandler>>> resendList;
    std::mutex mutex;
    std::condition_variable busyCond;
    pthread_t thread = 0;
    std::string serverVersion;
    // The server's certificate must name the URL's host or address; the
    // "nodrik.conf" key "m2_verify_server_name=false" turns that off.
    bool verifyServerName = true;
};
