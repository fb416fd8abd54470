/*
 * Binds command-line or JSON arguments to a command's input parameters and renders its help page,
 * summary and output. bindInputArgs turns the words after the command words into a name-to-value
 * hash, with a bare word bound to a present marker, records the command words under command_name,
 * and passes the hash to bind_json_args. That function assigns each member to the parameter of the
 * same name and then requires every parameter to be satisfied. Output flags set the command's
 * modes instead of binding, and any binding failure sets status to InvalidArgument and stops at
 * the first problem.
 */
#include "peeradm/CommandCore.h"

#include <cmath>
#include <limits>

#include "common/BasicLog.h"
#include "common/StringUtils.h"
#include "common/jsObject.h"
#include "peeradm/PeeradmCommandInstance.h"

QVR_FILE_LOGGER("peeradm")

namespace {

// Context label on every binding failure reported by bind_json_args.
constexpr const char* kBindContext = "bind_json_args";

void fail(FileResult& status, const std::string& details, const char* context)
{
    status = FileResult(FileStatus::InvalidArgument, details, context);
}

std::string jsonText(const jsObject* value)
{
    std::string text;
    appendJson(text, value);
    return text;
}

// True for the two strings that stand for a word given without "=value"; parameters that need a
// value reject them.
bool isMarker(const jsObject* value)
{
    const jsString* text = jsObject::asString(value);
    return text && (text->text() == kSingleWordAbsent || text->text() == kSingleWordPresent);
}

// Truncation toward zero, kept inside the 32-bit range.
int32_t toInt32(double value)
{
    // NaN gives 0 and values past either end clamp to the limit: 3.9 gives 3, -3.9 gives -3, 1e12
    // gives 2147483647.
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

} // namespace

// Each pair is exclusive and the later flag wins: --quiet after --verbose leaves quiet on; false
// for any other word, so the caller binds it as a parameter.
bool applyOutputFlag(PeeradmCommandInstance& command, const StringArg& word)
{
    if (word.equals("--quiet")) {
        command.quiet = 1;
        command.verbose = 0;
    } else if (word.equals("--verbose")) {
        command.quiet = 0;
        command.verbose = 1;
    } else if (word.equals("--json")) {
        command.json = 1;
        command.text = 0;
    } else if (word.equals("--text")) {
        command.json = 0;
        command.text = 1;
    } else {
        return false;
    }
    return true;
}

void bindInputArgs(FileResult& status, PeeradmCommandInstance& command, const jsArray* args, int consumed)
{
    ScopedJson holder(jsObject::makeHash());
    jsHash* object = jsObject::asHash(holder.get());
    const int count = args ? args->size() : 0;
    // Starts after the command words; a negative consumed is taken as 0, so every word is bound.
    for (int i = consumed < 0 ? 0 : consumed; i < count; ++i) {
        const jsString* word = jsObject::asString(args->at(i));
        if (!word) {
            fail(status, "parameter not a string", "binding input args");
            return;
        }
        if (applyOutputFlag(command, word->text()))
            continue;
        // "name=value" binds value to name, while a bare word such as "force" binds the present
        // marker.
        std::string name, value;
        if (splitAtChar(name, value, word->text(), '='))
            object->setString(name.c_str(), value);
        else
            object->setString(name.c_str(), kSingleWordPresent);
    }
    // Command words are cloned under command_name, which bind_json_args skips; output flags among
    // them still take effect.
    jsArray* commandWords = object->setArray("command_name");
    for (int i = 0; i < consumed && i < count; ++i) {
        const jsObject* word = args->at(i);
        commandWords->append(jsObject::clone(word));
        if (const jsString* text = jsObject::asString(word))
            applyOutputFlag(command, text->text());
    }
    bind_json_args(status, command, object);
}

// Assigns each member to its parameter in hash order; the first unknown name or refused value ends
// binding with that failure, and success is set only after every parameter reports satisfied.
void bind_json_args(FileResult& status, PeeradmCommandInstance& command, const jsHash* object)
{
    const int members = object ? object->size() : 0;
    for (int i = 0; i < members; ++i) {
        const std::string name = object->keyAt(i);
        if (name == "command_name")
            continue;
        const jsObject* value = object->valueAt(i);
        InputParamBase* param = findParam(command.params, name);
        if (!param) {
            fail(status, "disregarding unused input: " + name, kBindContext);
            return;
        }
        // A single-word parameter takes the marker itself as its value, a value parameter refuses
        // it ("name" with no "=" fails), and a parameter that is neither is logged and refused
        // without detail text.
        if (param->isSingleWord()) {
            if (!assignJsonValue(*param, value)) {
                fail(status, "illegal single-word input: " + jsonText(value), kBindContext);
                return;
            }
        } else if (!param->takesValue()) {
            QVR_LOG_ERROR(logger(), "invalid param").addParam("param", name);
            status = FileResult(FileStatus::InvalidArgument);
            return;
        } else {
            if (isMarker(value)) {
                fail(status, "parameter value required", kBindContext);
                return;
            }
            if (!assignJsonValue(*param, value)) {
                fail(status, "illegal value presented: " + jsonText(value), kBindContext);
                return;
            }
        }
    }
    for (const InputParamBase* param : command.params) {
        if (!param->isSatisfied()) {
            fail(status, "illegal or missing parameter: " + param->name, kBindContext);
            return;
        }
    }
    status = FileResult(FileStatus::Success);
}

// Exact name match, skipping null entries; the first match wins.
InputParamBase* findParam(const InputParamList& params, const StringArg& name)
{
    for (InputParamBase* param : params) {
        if (param && name.equals(param->name))
            return param;
    }
    return nullptr;
}

// Dispatches on JSON type: strings, numbers (truncated to int32) and booleans go to the matching
// setter, whose answer decides success; any other type is refused.
bool assignJsonValue(InputParamBase& param, const jsObject* value)
{
    if (const jsString* text = jsObject::asString(value))
        return param.setText(text->text());
    if (const jsNumber* number = jsObject::asNumber(value))
        return param.setInteger(toInt32(number->value()));
    if (const jsBool* flag = jsObject::asBool(value))
        return param.setBool(flag->value());
    return false;
}

// Example: a required "name" whose type text is "string" gives name=<string>, an optional "force"
// with no type text gives [force]; only required == 1 counts as required.
void usageToken(const InputParamBase& param, std::string& out)
{
    const bool optional = param.required != 1;
    if (optional)
        out += '[';
    out += param.name;
    std::string type;
    param.appendTypeText(type);
    if (!type.empty())
        out += "=<" + type + ">";
    if (optional)
        out += ']';
}

// When the status is not OK only the status is written; result fields are output only on success.
void printCommandOutput(const PeeradmCommandInstance& command, ValueBinder& binder)
{
    if (!command.statusRecord().isOk()) {
        command.status.output(binder);
        return;
    }
    for (const ResultParamBase* field : command.results)
        field->output(binder);
}

// Replaces lines with a page of NAME, USAGE and, only when some parameter is visible, PARAMETERS;
// hidden parameters appear on neither the usage line nor the list.
void renderCommandHelp(StringList& lines, const InputParamList& params, const StringArg& commandWords,
                       const char* usageSuffix, const StringArg& description)
{
    const std::string words(commandWords.c_str(), commandWords.length());
    lines.clear();
    lines.add("");
    lines.add("NAME");
    lines.add(words + " - " + std::string(description.c_str(), description.length()));
    lines.add("");
    lines.add("USAGE");
    std::string usage = words;
    if (usageSuffix)
        usage += usageSuffix;
    bool anyVisible = false;
    for (const InputParamBase* param : params) {
        if (param->hidden)
            continue;
        anyVisible = true;
        usage += ' ';
        usageToken(*param, usage);
    }
    lines.add(usage);
    if (!anyVisible)
        return;
    lines.add("");
    lines.add("PARAMETERS");
    for (const InputParamBase* param : params) {
        if (param->hidden)
            continue;
        std::string line = param->name;
        // Names are padded to 20 columns so descriptions line up; a longer name runs straight into
        // its description.
        if (line.size() < 20)
            line.append(20 - line.size(), ' ');
        line += param->description();
        lines.add(line);
    }
}

// Appends three lines: the indented usage with visible parameters, the visible result fields as
// name=<type> after eight spaces (or a placeholder when none is visible), and a blank line.
void renderCommandSummary(StringList& lines, const InputParamList& params, const ResultParamList& results,
                          const StringArg& usageText)
{
    std::string usage = "  ";
    usage.append(usageText.c_str(), usageText.length());
    for (const InputParamBase* param : params) {
        if (param->hidden)
            continue;
        usage += ' ';
        usageToken(*param, usage);
    }
    lines.add(usage);
    std::string fields(8, ' ');
    bool anyVisible = false;
    for (const ResultParamBase* field : results) {
        if (field->hidden)
            continue;
        anyVisible = true;
        std::string type;
        field->typeText(type);
        fields += " " + field->name + "=<" + type + ">";
    }
    if (!anyVisible)
        fields += " <no additional result data>";
    lines.add(fields);
    lines.add("");
}
