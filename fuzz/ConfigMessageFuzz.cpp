// libFuzzer target for the messages the plug-in receives: the input is one
// message line, applied as "plugin-mh" applies it (delta configurations over a
// small model, hip.conf settings in a scratch folder, restarts recorded, not
// done). Beyond "no crash, no leak" it checks that a text value sent through
// the writer comes back unchanged in the one member it was meant for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/BasicLog.h"
#include "common/JsonMessage.h"
#include "device/DeviceUtils.h"
#include "hipcfg/ConfigMsgHandler.h"
#include "hipcfg/HipConfigFifoWriter.h"
#include "hipcfg/HipConfigPlugin.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Takes each message at once, on the sending thread.
class Checker : public MessageHandler<JsonMessage> {
public:
    Checker() : MessageHandler<JsonMessage>("fuzz") {}
    void post(JsonMessage* message) override
    {
        last = message->getString("transform");
        members = message->size();
        delete message;
    }
    void handle(JsonMessage*) override {}

    std::string last;
    size_t members = 0;
};

Checker& checker()
{
    static Checker* instance = [] {
        std::string dir = std::filesystem::temp_directory_path() / ("config-message-fuzz-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        for (const char* name : {"QVR_CONFIG_DIR", "QVR_STATE_DIR", "QVR_RUN_DIR", "QVR_HIP_DIR"})
            setenv(name, (dir + "/").c_str(), 1);
        DeviceUtils::installHostServices();
        DeviceUtils::setRestartHook([](const std::string&) {});
        HipConfigPlugin::getInstance();
        ConfigMsgHandler::getInstance()->stop();
        setDefaultLogLevel(BasicLog::FATAL);
        auto* made = new Checker;
        HipConfigMsgDirectWriter::setHandler(made);
        return made;
    }();
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Checker& sink = checker();
    std::string text(reinterpret_cast<const char*>(data), size);

    HipConfigFifoWriter::getInstance()->setEspEncryption(text, true);
    // The parser refuses a NUL inside a string: such a value does not arrive,
    // but it never adds a member either.
    if (text.find('\0') == std::string::npos)
        check(sink.last == text && sink.members == 3);
    else
        check(sink.last.empty() && sink.members <= 3);

    JsonMessage message(text);
    ConfigMsgHandler::getInstance()->handle(&message);
    return 0;
}
