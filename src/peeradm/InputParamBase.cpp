/*
 * Implements the parameter objects a command declares. Each parameter registers itself in the
 * command's list when it is constructed. Its setters accept or refuse a value and set `set` only
 * when they accept it. NamedValueBinder refuses every kind of value, so each subclass accepts only
 * the kinds it overrides. Some subclasses reshape or narrow their input: network and ostrel refuse
 * blanks and control bytes, log_level stores a normalised name, and sys fills in a host default
 * detected from marker files.
 */
#include "peeradm/InputParamBase.h"

#include <cstdlib>

#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/StringUtils.h"

namespace {

// A value that goes into a one-line key=value setting: a line break would add
// keys of the caller's choosing, a blank or control byte no real host or
// interface name holds.
bool isSingleToken(const StringArg& text)
{
    // Every byte up to length is checked, so an embedded NUL (0x00) is refused as well; "eth0"
    // passes, while "eth0\nmode=x" fails at the line break.
    for (int i = 0; i < text.length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text.c_str()[i]);
        if (c <= 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

} // namespace

// These refusals are what a subclass inherits for any setter it does not override; for example,
// StringParam::setInteger returns false.
bool NamedValueBinder::setText(const StringArg&)
{
    return false;
}
bool NamedValueBinder::setInteger(int32_t)
{
    return false;
}
bool NamedValueBinder::setBool(bool)
{
    return false;
}
bool NamedValueBinder::setOther(const jsObject*)
{
    return false;
}

// required is stored as exactly 1 or 0 because isSatisfied compares it with 1. The list keeps a
// raw pointer, so the parameter must outlive every use of the list.
InputParamBase::InputParamBase(InputParamList* list, const char* name, bool required)
    : required(required ? 1 : 0), name(name ? name : "")
{
    if (list)
        list->push_back(this);
}

IntParam::IntParam(InputParamList* list, const char* name, int32_t initial, bool required)
    : InputParamBase(list, name, required), value_(initial)
{
}

bool IntParam::setText(const StringArg& text)
{
    int32_t parsed = 0;
    // On a failed parse both value_ and set keep their previous values.
    if (!parseIntArg(text, parsed))
        return false;
    value_ = parsed;
    set = 1;
    return true;
}

bool IntParam::setInteger(int32_t value)
{
    value_ = value;
    set = 1;
    return true;
}

StringParam::StringParam(InputParamList* list, const char* name, const char* initial, bool required)
    : InputParamBase(list, name, required), value_(initial ? initial : "")
{
}

bool StringParam::setText(const StringArg& text)
{
    // Any text is accepted, including empty text, and it is copied by length rather than up to a
    // NUL.
    value_.assign(text.c_str(), text.length());
    set = 1;
    return true;
}

BoolParam::BoolParam(InputParamList* list, const char* name, bool initial, bool required)
    : InputParamBase(list, name, required), value_(initial)
{
}

bool BoolParam::setText(const StringArg& text)
{
    // Comparison ignores case, so "YES" and "Off" are accepted; "1" and "0" are refused and leave
    // the parameter unset.
    if (text.equalsIgnoreCase("true") || text.equalsIgnoreCase("yes") || text.equalsIgnoreCase("on")) {
        value_ = true;
    } else if (text.equalsIgnoreCase("false") || text.equalsIgnoreCase("no") || text.equalsIgnoreCase("off")) {
        value_ = false;
    } else {
        return false;
    }
    set = 1;
    return true;
}

bool BoolParam::setBool(bool value)
{
    value_ = value;
    set = 1;
    return true;
}

SingleWordParam::SingleWordParam(InputParamList* list, const char* name)
    : InputParamBase(list, name, false), value_(kSingleWordAbsent)
{
}

bool SingleWordParam::setText(const StringArg& text)
{
    // Empty text, the absent marker, or "false" clears the flag. Either way the parameter counts
    // as set, so a later isSatisfied check passes.
    if (text.isEmpty() || text.equals(kSingleWordAbsent) || text.equalsIgnoreCase("false")) {
        value_ = kSingleWordAbsent;
    } else if (text.equals(kSingleWordPresent) || text.equalsIgnoreCase("true")) {
        value_ = kSingleWordPresent;
    } else {
        return false;
    }
    set = 1;
    return true;
}

OptionalProfileParam::OptionalProfileParam(InputParamList* list, const char* commandWord)
    : StringParam(list, "profile", commandWord, false)
{
}

OptionalNetworkParam::OptionalNetworkParam(InputParamList* list) : StringParam(list, "network", "auto", false) {}

bool OptionalNetworkParam::setText(const StringArg& text)
{
    if (!isSingleToken(text))
        return false;
    return StringParam::setText(text);
}

OptionalLogLevelParam::OptionalLogLevelParam(InputParamList* list) : StringParam(list, "log_level", "info", false) {}

bool OptionalLogLevelParam::setText(const StringArg& text)
{
    // Never refused: whatever loglevelFromText makes of the text is stored as that level's full
    // name.
    value_ = loglevel_fullname(loglevelFromText(text.c_str()));
    set = 1;
    return true;
}

AuthParam::AuthParam(InputParamList* list) : StringParam(list, "auth", "", false) {}

void AuthParam::fillIdentity(long userId)
{
    // compare(0, 10, ...) matches only a value that begins with the full 10-character prefix. Any
    // other value is overwritten: uid 0 becomes "authUID:root", and uid 1000 becomes
    // "authUID:1000".
    if (value_.compare(0, 10, "authToken:") == 0 || userId < 0)
        return;
    if (userId == 0) {
        value_ = "authUID:root";
    } else {
        std::string digits;
        longToString(digits, userId);
        value_ = "authUID:" + digits;
    }
}

OstrelParam::OstrelParam(InputParamList* list, bool required) : InputParamBase(list, "ostrel", required) {}

bool OstrelParam::setText(const StringArg& text)
{
    // Empty text resets host and port but still returns false and leaves `set` unchanged.
    if (text.isEmpty()) {
        host_.clear();
        port_ = kDefaultPort;
        return false;
    }
    if (!isSingleToken(text))
        return false;
    std::string port;
    // "host:9000" gives port 9000, "host:x" gives port 0, and text without a ':' keeps the default
    // 8096.
    if (splitAtChar(host_, port, text, ':')) {
        // Read as atoi does: leading digits, 0 when there are none.
        port_ = static_cast<int32_t>(std::strtol(port.c_str(), nullptr, 10));
    } else {
        port_ = kDefaultPort;
    }
    set = 1;
    return true;
}

SysImplParam::SysImplParam(InputParamList* list) : StringParam(list, "sys", "", false) {}

bool SysImplParam::setText(const StringArg& text)
{
    // Empty text takes the detected host default. When nothing is detected, the value is left as
    // it was, yet it still counts as set.
    if (text.isEmpty()) {
        if (const char* name = defaultSystemImplName())
            value_ = name;
    } else {
        value_.assign(text.c_str(), text.length());
    }
    set = 1;
    return true;
}

void SysImplParam::applyDefault()
{
    // Unlike empty text given to setText, this path falls back to "null" when no init system is
    // detected.
    if (!value_.empty())
        return;
    const char* name = defaultSystemImplName();
    value_ = name ? name : "null";
    set = 1;
}

const char* systemImplNameFromMarkers(const char* systemdMarkerPath, const char* initdScriptPath)
{
    // The systemd marker is checked first, so a host that has both files reports "systemd".
    if (FileUtils::fileExists(systemdMarkerPath))
        return "systemd";
    if (FileUtils::fileExists(initdScriptPath))
        return "initd";
    return nullptr;
}

const char* defaultSystemImplName()
{
    return systemImplNameFromMarkers("/etc/qvr/.systemctl", "/etc/init.d/hip");
}
