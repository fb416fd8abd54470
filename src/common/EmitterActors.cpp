/*
 * Connects the configurable emitter actors to the plain Emitter interface: each actor answers
 * "log_emitter" with its Emitter base. Its write then outputs the prefix and text that
 * Emitter::emit built. The syslog actor collects subsystem and category through setConfig and
 * checks them in verifyConfig. It makes its writer only in startup.
 */
#include "common/EmitterActors.h"

#include <cstdio>

#include "common/BasicLog.h"

QVR_FILE_LOGGER("basiclib")

qvrsvc::ActorInterface* EmitterActor::getInterface(const StringArg& name)
{
    // The static_cast yields the address of the Emitter base inside this object, which differs
    // from this seen as an Actor under multiple inheritance; any other name gets nullptr.
    if (name.equals("log_emitter"))
        return static_cast<BasicLog::Emitter*>(this);
    return nullptr;
}

bool EmitterActor::startup(ScopedLock&)
{
    return true;
}

std::string EmitterActor::sanitizedLine(const std::string& prefix, const std::string& text)
{
    std::string line;
    line.reserve(prefix.size() + 1 + text.size());
    line += prefix;
    line += ' ';
    line += text;
    sanitizeLogLine(line);
    return line;
}

void StdoutEmitterActor::write(const BasicLog::LogLevel*, const std::string& prefix, const std::string& text)
{
    puts(sanitizedLine(prefix, text).c_str());
}

void StderrEmitterActor::write(const BasicLog::LogLevel*, const std::string& prefix, const std::string& text)
{
    fprintf(stderr, "%s\n", sanitizedLine(prefix, text).c_str());
}

int SyslogEmitterActor::setConfig(const StringArg& key, const StringArg& value)
{
    if (key.equals("subsystem"))
        subsystem_.assign(value.c_str(), value.length());
    else if (key.equals("category"))
        category_.assign(value.c_str(), value.length());
    else
        return qvrsvc::ACTOR_CONFIG_UNKNOWN_KEY;
    return qvrsvc::ACTOR_CONFIG_TAKEN;
}

bool SyslogEmitterActor::verifyConfig()
{
    // subsystem is checked first, so when both are empty only "subsystem" is reported.
    const char* missing = subsystem_.empty() ? "subsystem" : category_.empty() ? "category" : nullptr;
    if (!missing)
        return true;
    QVR_LOG_ERROR(logger(), "required config field not present")
        .addParam("actor", configName())
        .addParam("field", missing);
    return false;
}

bool SyslogEmitterActor::startup(ScopedLock&)
{
    writer_ = std::make_unique<SyslogWriter>(subsystem_.c_str(), SyslogWriter::TAGGED);
    return true;
}

void SyslogEmitterActor::prefix(std::string& out, const BasicLog::LogMessage& message)
{
    out += '[';
    out += loglevel_fullname(message.level);
    out += ']';
}

void SyslogEmitterActor::write(const BasicLog::LogLevel* level, const std::string& prefix, const std::string& text)
{
    // The writer is made at start-up; the task lock keeps a message from
    // racing it.
    ScopedLock guard(&taskLock());
    // Before startup writer_ is null and the message is dropped without output.
    if (writer_)
        writer_->write(level, category_ + ": " + prefix + "  " + text);
}
