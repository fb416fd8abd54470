#pragma once

#include <cstdint>
#include <pthread.h>
#include <string>

// A non-blocking IPv4 UDP socket that sends datagrams to dotted addresses.
class UdpBase {
public:
    // Bound to the address (every local address when null) and port (0: the
    // kernel chooses).
    UdpBase(const char* localAddress, int localPort);
    virtual ~UdpBase();
    UdpBase(const UdpBase&) = delete;
    UdpBase& operator=(const UdpBase&) = delete;

    // The bound, non-blocking descriptor, or -1 after logging the failure.
    static int createSocket(const char* localAddress, int localPort);

    // The sendto result, or -1 when the destination is no dotted IPv4 address.
    // A full send buffer loses the datagram: there is no retry.
    int send(const void* bytes, uint32_t count, const std::string& address, int port);

    int descriptor() const { return socket_; }

protected:
    int32_t socket_;
};

// A socket with a fixed destination that sends texts with their NUL.
class UdpClient : public UdpBase {
public:
    UdpClient();
    UdpClient(const std::string& address, int port);

    void setAddress(const std::string& address) { address_ = address; }
    void setPort(int port) { port_ = port; }

    // The text and its terminating NUL as one datagram.
    int send(const std::string& text);

private:
    int32_t port_ = -1;
    std::string address_;
};

// A socket drained every half second by its own thread. A subclass must call
// stop() in its own destructor: the thread calls its handlers.
class UdpServer : public UdpBase {
public:
    UdpServer(const char* localAddress, int localPort, int32_t bufferSize);
    ~UdpServer() override;

    void start();
    void stop();
    bool stopRequested();
    bool isRunning();

protected:
    // On the receive thread, once per datagram.
    virtual void handleMessage(const char* bytes, uint32_t count, const std::string& sender) = 0;
    // On the receive thread, when the socket has nothing more to give.
    virtual void onDrained() {}

private:
    static void* threadHandler(void* self);
    void receiveLoop();

    bool stop_ = false;
    bool running_ = false;
    int32_t bufferSize_;
    pthread_mutex_t mutex_;
    pthread_t thread_ = 0;
    // A thread exists that has not been joined yet.
    bool started_ = false;
};
