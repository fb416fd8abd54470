/*
 * Holds the heartbeat state shared by all threads in a singleton that is never freed, guarded by
 * one mutex: the service name and one UDP client. init fills that state and then clears
 * registrations left by an earlier run. setup stores the thread's name and rate and registers,
 * which also builds the beat text, and beat resends that text once enough time has passed. An
 * empty service name means heartbeats are off, so clearing it in unregisterService silences every
 * instance.
 */
#include "common/HbClient.h"

#include <mutex>

#include "common/BasicLog.h"
#include "common/Clock.h"
#include "common/UdpBase.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

// Every heartbeat of every thread goes through one socket under one lock;
// the service name is read and written under the same lock.
struct Shared {
    std::mutex sendLock;
    std::string service;
    UdpClient client;
};

// Never destroyed: a detached thread may still beat while the process exits.
Shared& shared()
{
    static Shared* state = new Shared;
    return *state;
}

time_t wallSeconds()
{
    // Integer division truncates to whole seconds: 1,999,999 µs gives 1.
    return static_cast<time_t>(Clock::wallMicros() / 1000000);
}

std::string unregisterAllText(const std::string& service)
{
    return "unregister\n" + service + "/*\n";
}

} // namespace

void HbClient::init(const std::string& service, const std::string& address, int port)
{
    Shared& state = shared();
    {
        std::lock_guard<std::mutex> guard(state.sendLock);
        state.service = service;
        state.client.setAddress(address);
        state.client.setPort(port);
    }
    // Called after the guard's scope has ended, because unregisterAll takes the same non-recursive
    // mutex and would deadlock inside it. An empty service name leaves heartbeats off and sends
    // nothing.
    unregisterAll(service);
}

bool HbClient::isEnabled()
{
    Shared& state = shared();
    std::lock_guard<std::mutex> guard(state.sendLock);
    return !state.service.empty();
}

bool HbClient::unregisterAll(const std::string& service)
{
    Shared& state = shared();
    std::lock_guard<std::mutex> guard(state.sendLock);
    if (state.service.empty())
        return false;
    state.client.send(unregisterAllText(service));
    return true;
}

void HbClient::unregisterService()
{
    Shared& state = shared();
    std::lock_guard<std::mutex> guard(state.sendLock);
    if (state.service.empty())
        return;
    state.client.send(unregisterAllText(state.service));
    state.service.clear();
}

HbClient::HbClient() = default;

HbClient::HbClient(const std::string& threadName, int rate) : threadName_(threadName), rate_(rate) {}

HbClient::~HbClient() = default;

void HbClient::setup(const std::string& threadName, int rate)
{
    threadName_ = threadName;
    rate_ = rate;
    registerClient();
}

void HbClient::registerClient()
{
    Shared& state = shared();
    std::lock_guard<std::mutex> guard(state.sendLock);
    if (state.service.empty())
        QVR_LOG_ERROR(logger(), "HbClient::registerClient() called with undefined service");
    std::string rate = std::to_string(rate_);
    // Built once here so that beat only sends a stored text: service "svc", thread "main" and rate
    // 10 give "svc/main 10".
    beatText_ = state.service + "/" + threadName_ + " " + rate;
    // Plain concatenation: service and thread names are the program's own constants.
    state.client.send("register\n{\"service\":\"" + state.service + "\",\"thread\":\"" + threadName_ +
                      "\",\"rate\":\"" + rate + "\"}");
    // Registration counts as a beat, so the first beat waits a full interval.
    lastBeat_ = wallSeconds();
}

void HbClient::unregisterClient()
{
    Shared& state = shared();
    std::lock_guard<std::mutex> guard(state.sendLock);
    state.client.send("unregister\n" + state.service + "/" + threadName_ + "\n");
}

bool HbClient::beat()
{
    // -1 is the rate of an instance that was never set up: it reports a beat as due and sends
    // nothing.
    if (rate_ == -1)
        return true;
    Shared& state = shared();
    std::lock_guard<std::mutex> guard(state.sendLock);
    if (state.service.empty())
        return true;
    time_t now = wallSeconds();
    double elapsed = static_cast<double>(now - lastBeat_);
    // With rate 10 the threshold is 7.5 s, so 8 s since the last beat sends and 7 s returns false.
    // A clock that stepped backwards (now < lastBeat_) sends at once and restarts the timing.
    if (now < lastBeat_ || elapsed > 0.75 * static_cast<double>(static_cast<float>(rate_))) {
        state.client.send(beatText_);
        lastBeat_ = now;
        return true;
    }
    return false;
}
