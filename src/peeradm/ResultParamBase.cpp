/*
 * Result fields add themselves to a list when they are built, and each one writes its values
 * through a ValueBinder. The base binder refuses every kind of value, while
 * StringVectorValueBinder renders each value as "name: value" lines. The status field decides what
 * to show from the command's quiet and verbose flags. The profile details field can render as
 * binder calls, as a JSON hash, or as name=value lines.
 */
#include "peeradm/ResultParamBase.h"

#include "common/StringUtils.h"
#include "common/jsObject.h"
#include "peeradm/PeeradmCommandInstance.h"
#include "peeradm/StatusTextRegistry.h"

// Each default setter returns false, so a binder reports every kind of value it does not override
// as not taken.
bool ValueBinder::setText(const std::string&, const StringArg&)
{
    return false;
}
bool ValueBinder::setInteger(const std::string&, int32_t)
{
    return false;
}
bool ValueBinder::setBool(const std::string&, bool)
{
    return false;
}
bool ValueBinder::setStringList(const std::string&, const StringList&)
{
    return false;
}

// Each value becomes one appended line of the form "name: text".
bool StringVectorValueBinder::setText(const std::string& name, const StringArg& text)
{
    std::string line = name;
    line += ": ";
    line.append(text.c_str(), text.length());
    lines_.add(line);
    return true;
}

// Integers and booleans go through setText, so 42 gives "count: 42" and true gives "flag: true".
bool StringVectorValueBinder::setInteger(const std::string& name, int32_t value)
{
    std::string digits;
    longToString(digits, value);
    return setText(name, digits);
}

bool StringVectorValueBinder::setBool(const std::string& name, bool value)
{
    return setText(name, value ? "true" : "false");
}

// A header line "name:" comes before the items unless the name is empty or starts with '_'; in
// that case the items appear alone, one per line.
bool StringVectorValueBinder::setStringList(const std::string& name, const StringList& list)
{
    if (!name.empty() && name[0] != '_')
        lines_.add(name + ":");
    for (int i = 0; i < list.size(); ++i)
        lines_.add(list.at(i));
    return true;
}

// A null list leaves the field unregistered, and a null name becomes empty.
ResultParamBase::ResultParamBase(ResultParamList* list, const char* name) : name(name ? name : "")
{
    if (list)
        list->push_back(this);
}

void StringResult::output(ValueBinder& binder) const
{
    if (outputFlag)
        binder.setText(name, value);
}

void BoolResult::output(ValueBinder& binder) const
{
    binder.setBool(name, value);
}

void StringVectorResultField::output(ValueBinder& binder) const
{
    binder.setStringList(name, list);
}

StatusCodeResultField::StatusCodeResultField(ResultParamList* list, PeeradmCommandInstance* command,
                                             const char* methodName)
    : ResultParamBase(list, "status"), command(command), methodName(methodName ? methodName : "")
{
}

// Quiet wins over verbose. Verbose shows method, status_text and status_code. Without verbose, an
// error shows status_text unless quiet, and status_code in every case. Example: quiet with a
// failed status prints only status_code, and a success in normal mode prints nothing.
void StatusCodeResultField::output(ValueBinder& binder) const
{
    const bool error = !status.isOk();
    const bool quiet = command && command->quiet;
    const bool verbose = command && command->verbose && !quiet;
    if (verbose)
        binder.setText("method", methodName);
    if (verbose || (!quiet && error)) {
        std::string text = statusCodeText(status.code);
        // FileResult keeps the details shown after the status text in `path`.
        if (!status.path.empty())
            text += " (" + status.path + ")";
        binder.setText("status_text", text);
    }
    if (verbose || error) {
        std::string code = "0x";
        std::string digits;
        toHexString32(digits, status.code, true);
        binder.setText("status_code", code + digits);
    }
}

namespace {

// Gives the host alone when either part is missing, else host:port; "srv" with "" gives "srv".
std::string ostrelText(const ProfileDetails& details)
{
    if (details.ostrelHost.empty() || details.ostrelPort.empty())
        return details.ostrelHost;
    return details.ostrelHost + ":" + details.ostrelPort;
}

} // namespace

void ProfileDetailsResultField::output(ValueBinder& binder) const
{
    if (!outputFlag)
        return;
    binder.setText("profile_dir", details.profile.dirName);
    binder.setText("profile_name", details.profile.displayName);
    binder.setText("network", details.network);
    binder.setText("deviceID", details.deviceId);
    binder.setText("overlay_device_ip", details.overlayDeviceIp);
    binder.setText("overlay_mask", details.overlayMask);
    if (!details.ostrelHost.empty())
        binder.setText("ostrel", ostrelText(details));
    binder.setText("log_level", details.logLevel);
}

// Uses the same keys as output plus a "networks" array holding every entry of details.networks,
// and it does not consult outputFlag.
jsHash* ProfileDetailsResultField::toJsonObject() const
{
    jsHash* object = jsObject::makeHash();
    object->setString("profile_dir", details.profile.dirName);
    object->setString("profile_name", details.profile.displayName);
    object->setString("network", details.network);
    object->setString("deviceID", details.deviceId);
    object->setString("overlay_device_ip", details.overlayDeviceIp);
    object->setString("overlay_mask", details.overlayMask);
    if (!details.ostrelHost.empty())
        object->setString("ostrel", ostrelText(details));
    jsArray* networks = object->setArray("networks");
    for (int i = 0; i < details.networks.size(); ++i)
        networks->appendString(details.networks.at(i));
    object->setString("log_level", details.logLevel);
    return object;
}

// Writes key=value lines in their own order, profile_name first and ostrel second when present;
// networks are not included.
void ProfileDetailsResultField::nameValueLines(StringList& lines) const
{
    lines.add("profile_name=" + details.profile.displayName);
    if (!details.ostrelHost.empty())
        lines.add("ostrel=" + ostrelText(details));
    lines.add("profile_dir=" + details.profile.dirName);
    lines.add("network=" + details.network);
    lines.add("deviceID=" + details.deviceId);
    lines.add("overlay_device_ip=" + details.overlayDeviceIp);
    lines.add("overlay_mask=" + details.overlayMask);
    lines.add("log_level=" + details.logLevel);
}
