// libFuzzer target for the local command dispatcher: the input is one
// message line, handled as "m2mh" handles it, with a client that never
// connects, restarts recorded rather than done and the scripts' paths absent
// on this machine. A message with the type text of a configuration built by
// the dispatcher's own builder must parse back to that same type.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/BasicLog.h"
#include "common/JsonMessage.h"
#include "device/DeviceUtils.h"
#include "features/JobQueue.h"
#include "mgmt/M2Client.h"
#include "mgmt/M2MsgHandler.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// A client with no server to reach: the server-file commands and keys end in
// a reconnection, which must find nothing.
class NoServerClient : public M2Client {
public:
    void getServerList(std::vector<MapServerInfo>&) override {}
};

// Posts are parsed and kept for the check, then handled at once.
class Dispatcher : public M2MsgHandler {
public:
    using M2MsgHandler::M2MsgHandler;
    void post(JsonMessage* message) override
    {
        lastType = message->getString("type");
        delete message;
    }
    std::string lastType;
};

Dispatcher& dispatcher()
{
    static Dispatcher* instance = [] {
        std::string dir = std::filesystem::temp_directory_path() / ("m2-dispatch-fuzz-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        for (const char* name : {"QVR_CONFIG_DIR", "QVR_STATE_DIR", "QVR_RUN_DIR", "QVR_HIP_DIR"})
            setenv(name, (dir + "/").c_str(), 1);
        DeviceUtils::installHostServices();
        DeviceUtils::setRestartHook([](const std::string&) {});
        setDefaultLogLevel(BasicLog::FATAL);
        // Jobs (the cloud-attributes request) run and end instead of piling up.
        JobQueue::getInstance().start();
        return new Dispatcher(*new NoServerClient);
    }();
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Dispatcher& target = dispatcher();
    std::string text(reinterpret_cast<const char*>(data), size);

    target.postConfig(nullptr, text);
    // A NUL never arrives inside a string, and the type cannot add members.
    if (text.find('\0') == std::string::npos)
        check(target.lastType == text);

    JsonMessage message(text);
    const std::string& msg = message.getMsg();
    // These would start the connection thread or change the log level of
    // the whole run.
    if (msg == "reconnect" || msg == "disconnect" || msg == "set log level")
        return 0;
    target.handle(&message);
    return 0;
}
