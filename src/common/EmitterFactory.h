#pragma once

#include "common/Actor.h"

// Builds the emitter actors by their type names: "null_emitter",
// "stdout_emitter", "stderr_emitter", "syslog_emitter", "file_emitter"
// (case-sensitive).
class EmitterFactory : public qvrsvc::ActorFactory {
public:
    qvrsvc::Actor* create(const qvrsvc::ActorConfig* config) override;
    void typeNames(StringList& out) override;
};

// The process-wide factory, built on first use.
EmitterFactory& emitterFactory();
