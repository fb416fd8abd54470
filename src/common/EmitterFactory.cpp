/*
 * Maps configured type names to constructors of emitter actors through the fixed table kTypes.
 * create and typeNames both walk that same table, so a new row makes a type both buildable and
 * listed.
 */
#include "common/EmitterFactory.h"

#include "common/EmitterActors.h"
#include "common/RotatedFileEmitterActor.h"

namespace {

template <typename T>
qvrsvc::Actor* make(const qvrsvc::ActorConfig* config)
{
    return new T(config);
}

struct EmitterType {
    const char* name;
    qvrsvc::Actor* (*make)(const qvrsvc::ActorConfig* config);
};

const EmitterType kTypes[] = {
    {"null_emitter", make<NullEmitterActor>},        {"stdout_emitter", make<StdoutEmitterActor>},
    {"stderr_emitter", make<StderrEmitterActor>},    {"syslog_emitter", make<SyslogEmitterActor>},
    {"file_emitter", make<RotatedFileEmitterActor>},
};

} // namespace

qvrsvc::Actor* EmitterFactory::create(const qvrsvc::ActorConfig* config)
{
    const std::string type = config->type();
    for (const EmitterType& t : kTypes)
        if (type == t.name)
            return t.make(config);
    // An unknown or differently cased type name yields nullptr.
    return nullptr;
}

void EmitterFactory::typeNames(StringList& out)
{
    for (const EmitterType& t : kTypes)
        out.add(t.name);
}

EmitterFactory& emitterFactory()
{
    static EmitterFactory factory;
    return factory;
}
