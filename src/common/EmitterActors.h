#pragma once

#include <memory>
#include <string>

#include "common/Actor.h"
#include "common/Emitter.h"
#include "common/SyslogWriter.h"

// Emitters that a configuration builds by type name (EmitterFactory). Each is
// a task and an emitter at once; "log_emitter" names the emitter part.
class EmitterActor : public qvrsvc::Actor, public BasicLog::Emitter {
public:
    explicit EmitterActor(const qvrsvc::ActorConfig* config) : Actor(config) {}

    qvrsvc::ActorInterface* getInterface(const StringArg& name) override;

protected:
    bool startup(ScopedLock& guard) override;
    // prefix, a blank and text, with every byte outside 0x20..0x7e made
    // harmless, so nothing a peer sent can forge a line.
    static std::string sanitizedLine(const std::string& prefix, const std::string& text);
};

// Discards everything.
class NullEmitterActor : public EmitterActor {
public:
    using EmitterActor::EmitterActor;
    void write(const BasicLog::LogLevel*, const std::string&, const std::string&) override {}
    const char* name() const override { return "NullEmitter"; }
};

// One line per message on standard output, not flushed.
class StdoutEmitterActor : public EmitterActor {
public:
    using EmitterActor::EmitterActor;
    void write(const BasicLog::LogLevel* level, const std::string& prefix, const std::string& text) override;
    const char* name() const override { return "StdoutEmitter"; }
};

// One line per message on standard error.
class StderrEmitterActor : public EmitterActor {
public:
    using EmitterActor::EmitterActor;
    void write(const BasicLog::LogLevel* level, const std::string& prefix, const std::string& text) override;
    const char* name() const override { return "StderrEmitter"; }
};

// System-log entries tagged with the configured subsystem, the category in
// front of the text: "<subsystem>: <category>: [LEVEL]  text". It never opens
// the system log itself, so the process's own identity stays.
class SyslogEmitterActor : public EmitterActor {
public:
    using EmitterActor::EmitterActor;
    int setConfig(const StringArg& key, const StringArg& value) override;
    using EmitterActor::setConfig;
    // Both fields must be set.
    bool verifyConfig() override;
    void prefix(std::string& out, const BasicLog::LogMessage& message) override;
    void write(const BasicLog::LogLevel* level, const std::string& prefix, const std::string& text) override;
    const char* name() const override { return "SyslogEmitter"; }

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

protected:
    bool startup(ScopedLock& guard) override;

private:
    std::string subsystem_;
    std::string category_;
    std::unique_ptr<SyslogWriter> writer_;
};
