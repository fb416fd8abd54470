#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/StringArg.h"

class jsObject;
class InputParamBase;

// A command's parameters in declaration order; the list does not own them.
using InputParamList = std::vector<InputParamBase*>;

// The two values of a single-word flag.
inline constexpr const char* kSingleWordAbsent = "<single-word-command-absent>";
inline constexpr const char* kSingleWordPresent = "<single-word-command-present>";

// The input side of a named value: each setter accepts or refuses a value.
class NamedValueBinder {
public:
    NamedValueBinder() = default;
    NamedValueBinder(const NamedValueBinder&) = delete;
    NamedValueBinder& operator=(const NamedValueBinder&) = delete;
    virtual ~NamedValueBinder() = default;

    virtual bool setText(const StringArg& text);
    virtual bool setInteger(int32_t value);
    virtual bool setBool(bool value);
    virtual bool setOther(const jsObject* value);
};

// One command parameter. Its constructor appends it to the command's list, so
// parameters bind and show in the order the command declares them.
class InputParamBase : public NamedValueBinder {
public:
    InputParamBase(InputParamList* list, const char* name, bool required);

    virtual void appendTypeText(std::string& out) const = 0;
    virtual bool isSingleWord() const { return false; }
    virtual bool takesValue() const { return true; }
    virtual bool isSatisfied() const { return set || required != 1; }
    virtual const char* description() const = 0;

    uint8_t required;
    uint8_t hidden = 0;
    std::string name;
    uint8_t set = 0;
};

class IntParam : public InputParamBase {
public:
    IntParam(InputParamList* list, const char* name, int32_t initial, bool required);
    bool setText(const StringArg& text) override;
    bool setInteger(int32_t value) override;
    void appendTypeText(std::string& out) const override { out += "integer"; }
    const char* description() const override { return "integer"; }
    int32_t value() const { return value_; }

private:
    int32_t value_;
};

class StringParam : public InputParamBase {
public:
    StringParam(InputParamList* list, const char* name, const char* initial, bool required);
    bool setText(const StringArg& text) override;
    void appendTypeText(std::string& out) const override { out += "string"; }
    const char* description() const override { return "string"; }
    const std::string& text() const { return value_; }

protected:
    std::string value_;
};

class BoolParam : public InputParamBase {
public:
    BoolParam(InputParamList* list, const char* name, bool initial, bool required);
    bool setText(const StringArg& text) override;
    bool setBool(bool value) override;
    void appendTypeText(std::string& out) const override { out += "boolean"; }
    const char* description() const override { return "boolean"; }
    bool value() const { return value_; }

private:
    bool value_;
};

// A flag given as a bare word on the command line.
class SingleWordParam : public InputParamBase {
public:
    SingleWordParam(InputParamList* list, const char* name);
    bool setText(const StringArg& text) override;
    void appendTypeText(std::string&) const override {}
    bool isSingleWord() const override { return true; }
    bool takesValue() const override { return false; }
    const char* description() const override { return "single word"; }
    bool isPresent() const { return value_ == kSingleWordPresent; }
    const std::string& text() const { return value_; }

private:
    std::string value_;
};

// "profile": starts as the command word that names the profile.
class OptionalProfileParam : public StringParam {
public:
    OptionalProfileParam(InputParamList* list, const char* commandWord);
    const char* description() const override { return "profile name"; }
};

// "network": the underlay interface; it ends up in a settings file, so a
// value that could break the file's line structure is refused.
class OptionalNetworkParam : public StringParam {
public:
    explicit OptionalNetworkParam(InputParamList* list);
    bool setText(const StringArg& text) override;
    void appendTypeText(std::string& out) const override { out += "interface | auto"; }
    const char* description() const override { return "network interface"; }
};

// "log_level": stored as the full name of the level the text names.
class OptionalLogLevelParam : public StringParam {
public:
    explicit OptionalLogLevelParam(InputParamList* list);
    bool setText(const StringArg& text) override;
    void appendTypeText(std::string& out) const override { out += "info | warn | error | debug | trace"; }
    const char* description() const override { return "log level"; }
};

class AuthParam : public StringParam {
public:
    explicit AuthParam(InputParamList* list);
    void appendTypeText(std::string& out) const override { out += "auth string"; }
    const char* description() const override { return "auth string"; }
    // Records who runs the command unless a token was given; a negative id
    // names nobody and changes nothing.
    void fillIdentity(long userId);
};

// "ostrel": the management server as host[:port].
class OstrelParam : public InputParamBase {
public:
    static constexpr int32_t kDefaultPort = 8096;

    OstrelParam(InputParamList* list, bool required);
    bool setText(const StringArg& text) override;
    void appendTypeText(std::string& out) const override { out += "addr:port"; }
    const char* description() const override { return "ostrel address, in host:port form"; }
    const std::string& host() const { return host_; }
    int32_t port() const { return port_; }

private:
    std::string host_;
    int32_t port_ = kDefaultPort;
};

// "sys": the init system that starts and stops the daemon.
class SysImplParam : public StringParam {
public:
    explicit SysImplParam(InputParamList* list);
    bool setText(const StringArg& text) override;
    void appendTypeText(std::string& out) const override { out += "sys-impl"; }
    const char* description() const override { return "sys impl name"; }
    // An empty value becomes the host's default, or "null" when it has none.
    void applyDefault();
};

// "systemd" when the systemd marker file exists, else "initd" when the init
// script exists, else null.
const char* defaultSystemImplName();
const char* systemImplNameFromMarkers(const char* systemdMarkerPath, const char* initdScriptPath);
