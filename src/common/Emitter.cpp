/*
 * Formats log messages as a bracketed prefix and a text part: as a plain line for Emitter, or as
 * JSON objects through the free functions. emit builds both parts through the virtual prefix and
 * text, so a subclass can replace either one, and then hands them to the subclass's write.
 */
#include "common/Emitter.h"

#include <cstring>

#include "common/TimeUtils.h"
#include "common/jsObject.h"

namespace {

void appendWithoutControls(std::string& out, const char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Only bytes 0x00..0x1F and 0x7F become blanks; bytes of 0x80 and up, such as UTF-8
        // sequences, pass unchanged, unlike in sanitizeLogLine.
        out += (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
    }
}

void appendWithoutControls(std::string& out, const std::string& text)
{
    appendWithoutControls(out, text.data(), text.size());
}

void localTimestamp(std::string& out, const BasicLog::LogMessage& message)
{
    formatTimestamp(out, utcToLocalMicros(message.time), true, ' ');
}

} // namespace

namespace BasicLog {

void Emitter::prefix(std::string& out, const LogMessage& message)
{
    std::string stamp;
    localTimestamp(stamp, message);
    out += '[';
    out += loglevel_fullname(message.level);
    out += ' ';
    out += stamp;
    out += ']';
}

void Emitter::text(std::string& out, const LogMessage& message)
{
    // The strnlen bound keeps the read inside the array even when the text fills it with no NUL.
    appendWithoutControls(out, message.text, strnlen(message.text, sizeof message.text));
    int count = message.keys.size();
    // Without parameters no colon is written, so the text ends the line.
    if (count == 0)
        return;
    out += ':';
    for (int i = 0; i < count; ++i) {
        out += ' ';
        appendWithoutControls(out, message.keys.at(i));
        out += '=';
        appendWithoutControls(out, message.values.at(i));
    }
}

void Emitter::emit(const LogMessage& message)
{
    std::string head;
    std::string rest;
    prefix(head, message);
    text(rest, message);
    write(message.level, head, rest);
}

} // namespace BasicLog

void sanitizeLogLine(std::string& line)
{
    for (char& ch : line) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20)
            ch = ' ';
        else if (c > 0x7e)
            ch = '?';
    }
}

void jsonLogText(std::string& out, const BasicLog::LogMessage& message)
{
    ScopedJson holder(jsObject::makeHash());
    jsHash* hash = jsObject::asHash(holder.get());
    // The same strnlen bound as in Emitter::text; control characters are not replaced to blanks in
    // this form.
    hash->setString("msg", std::string(message.text, strnlen(message.text, sizeof message.text)));
    if (message.keys.size() > 0) {
        jsArray* params = hash->setArray("params");
        for (int i = 0; i < message.keys.size(); ++i) {
            jsHash* param = params->appendHash();
            // Each parameter becomes its own one-key object in the array, so repeated names stay
            // distinct and keep their order.
            param->setString(message.keys.at(i).c_str(), message.values.at(i));
        }
    }
    appendJsonHash(out, hash);
}

void jsonLogPrefix(std::string& out, const BasicLog::LogMessage& message)
{
    ScopedJson holder(jsObject::makeHash());
    jsHash* hash = jsObject::asHash(holder.get());
    std::string stamp;
    localTimestamp(stamp, message);
    hash->setString("level", loglevel_fullname(message.level));
    // ticks holds the same local-time microseconds that the time string is formatted from.
    hash->setNumber("ticks", static_cast<double>(utcToLocalMicros(message.time)));
    hash->setString("time", stamp);
    appendJsonHash(out, hash);
}
