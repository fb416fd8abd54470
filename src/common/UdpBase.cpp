/*
 * Wraps one non-blocking IPv4 UDP socket, bound in the constructor and closed in the destructor;
 * socket_ holds -1 after any setup failure. UdpClient sends strings to a fixed address through the
 * shared send. UdpServer runs a thread that wakes every half second, drains every queued datagram
 * into handleMessage with the sender's dotted address, and calls onDrained once the socket is
 * empty. mutex_ guards started_, stop_, running_ and thread_ across start, stop and that thread.
 */
#include "common/UdpBase.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/BasicLog.h"
#include "common/ThreadUtils.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

constexpr int64_t kDrainPauseMicros = 500000;

// Holds a pthread mutex for the life of the object and unlocks it on every return path.
class MutexGuard {
public:
    explicit MutexGuard(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~MutexGuard() { pthread_mutex_unlock(mutex_); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    pthread_mutex_t* mutex_;
};

} // namespace

UdpBase::UdpBase(const char* localAddress, int localPort) : socket_(createSocket(localAddress, localPort)) {}

UdpBase::~UdpBase()
{
    if (socket_ != -1)
        close(socket_);
}

int UdpBase::createSocket(const char* localAddress, int localPort)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        QVR_LOG_ERROR(logger(), "failed to create socket").addErrno();
        return -1;
    }
    sockaddr_in local {};
    local.sin_family = AF_INET;
    // Port 0 leaves the choice of a free port to the kernel, and both client constructors bind
    // that way.
    local.sin_port = htons(static_cast<uint16_t>(localPort));
    const char* failure = nullptr;
    if (localAddress == nullptr) {
        local.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET, localAddress, &local.sin_addr) != 1) {
        // Binding to the wildcard instead would listen where nobody asked.
        failure = "failed to bind socket";
    }
    if (failure == nullptr && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        failure = "failed to bind socket";
    // Non-blocking makes recvfrom return -1 at once when nothing is queued, which is what ends
    // each drain pass in receiveLoop.
    if (failure == nullptr && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
        failure = "failed to set non-blocking socket";
    if (failure != nullptr) {
        QVR_LOG_ERROR(logger(), failure).addErrno();
        close(fd);
        return -1;
    }
    return fd;
}

int UdpBase::send(const void* bytes, uint32_t count, const std::string& address, int port)
{
    sockaddr_in destination {};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(static_cast<uint16_t>(port));
    int rc = inet_pton(AF_INET, address.c_str(), &destination.sin_addr);
    if (rc != 1) {
        QVR_LOG_ERROR(logger(), "inet_pton() address conversion failed").addLong("rc", rc);
        return -1;
    }
    ssize_t sent = sendto(socket_, bytes, count, 0, reinterpret_cast<sockaddr*>(&destination), sizeof destination);
    // A short or failed send is only logged; the raw count, -1 on failure, still goes back to the
    // caller.
    if (sent != static_cast<ssize_t>(count)) {
        QVR_LOG_WARNING(logger(), "UdpBase::send() failed to send packet")
            .addLong("return_value", static_cast<long>(sent))
            .addErrno();
    }
    return static_cast<int>(sent);
}

UdpClient::UdpClient() : UdpBase(nullptr, 0) {}

UdpClient::UdpClient(const std::string& address, int port) : UdpBase(nullptr, 0), port_(port), address_(address) {}

int UdpClient::send(const std::string& text)
{
    // The size counts the terminating NUL, so "ping" goes out as 5 bytes.
    return UdpBase::send(text.c_str(), static_cast<uint32_t>(text.size() + 1), address_, port_);
}

// A buffer size of zero or less becomes 1. recvfrom cuts any datagram longer than the buffer down
// to the buffer's size.
UdpServer::UdpServer(const char* localAddress, int localPort, int32_t bufferSize)
    : UdpBase(localAddress, localPort), bufferSize_(bufferSize > 0 ? bufferSize : 1)
{
    pthread_mutex_init(&mutex_, nullptr);
}

UdpServer::~UdpServer()
{
    stop();
    pthread_mutex_destroy(&mutex_);
}

void UdpServer::start()
{
    MutexGuard guard(&mutex_);
    if (started_) {
        QVR_LOG_WARNING(logger(), "UDP server already running");
        return;
    }
    // stop_ is cleared before the thread exists, so a restarted server does not see the previous
    // stop request.
    stop_ = false;
    // The thread is created while mutex_ is held, so its first lock in receiveLoop waits until
    // start has set started_ and returned.
    if (pthread_create(&thread_, nullptr, threadHandler, this) != 0) {
        QVR_LOG_ERROR(logger(), "Error starting UDP server thread");
        return;
    }
    started_ = true;
    QVR_LOG_TRACE(logger(), "Started UDP server thread");
}

void UdpServer::stop()
{
    pthread_t thread;
    {
        MutexGuard guard(&mutex_);
        // A thread that has not set its running flag yet is joined all the same.
        if (!started_)
            return;
        stop_ = true;
        thread = thread_;
    }
    // The join runs without the lock, because the thread needs mutex_ for stopRequested and
    // running_ before it can return.
    pthread_join(thread, nullptr);
    MutexGuard guard(&mutex_);
    started_ = false;
    thread_ = 0;
}

bool UdpServer::stopRequested()
{
    MutexGuard guard(&mutex_);
    return stop_;
}

bool UdpServer::isRunning()
{
    MutexGuard guard(&mutex_);
    return running_;
}

void* UdpServer::threadHandler(void* self)
{
    static_cast<UdpServer*>(self)->receiveLoop();
    QVR_LOG_DEBUG(logger(), "UDP Server thread is exiting");
    return nullptr;
}

void UdpServer::receiveLoop()
{
    {
        MutexGuard guard(&mutex_);
        running_ = true;
    }
    std::vector<char> buffer(static_cast<size_t>(bufferSize_));
    while (!stopRequested()) {
        // The pause comes before each drain, so a stop request can take up to half a second to be
        // seen.
        sleepMicros(kDrainPauseMicros);
        while (!stopRequested()) {
            sockaddr_in sender {};
            socklen_t senderLength = sizeof sender;
            ssize_t n =
                recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
            // An empty queue, an error or a zero-length datagram each end the drain and call
            // onDrained.
            if (n < 1) {
                onDrained();
                break;
            }
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
            handleMessage(buffer.data(), static_cast<uint32_t>(n), text);
        }
    }
    MutexGuard guard(&mutex_);
    running_ = false;
}
