#include "channels/M2ConfigReceiver.h"

#include <utility>

#include "common/AtomicValue.h"
#include "common/BasicLog.h"
#include "hipcfg/HipConfigFifoWriter.h"

QVR_FILE_LOGGER("map2")

namespace {

// A copy is taken for each post, so the receiver runs without the lock.
AtomicValue<M2ConfigReceiver>& registered()
{
    static AtomicValue<M2ConfigReceiver> receiver;
    return receiver;
}

} // namespace

void setM2ConfigReceiver(M2ConfigReceiver receiver)
{
    registered().set(std::move(receiver));
}

void postM2Config(const JsonNode* config, const std::string& type)
{
    const M2ConfigReceiver receiver = registered().get();
    if (!receiver) {
        QVR_LOG_WARNING(logger(), "no dispatcher for the configuration - dropped").addParam("type", type);
        return;
    }
    receiver(HipConfigFifoWriter::configEnvelope(config, type));
}
