#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/FileResult.h"
#include "common/StringArg.h"
#include "peeradm/ProfileDetails.h"

class PeeradmCommandInstance;
class jsHash;
class ResultParamBase;

// A command's result fields in declaration order; the list does not own them.
using ResultParamList = std::vector<ResultParamBase*>;

// The output sink of a command's results. The base writes nothing.
class ValueBinder {
public:
    ValueBinder() = default;
    ValueBinder(const ValueBinder&) = delete;
    ValueBinder& operator=(const ValueBinder&) = delete;
    virtual ~ValueBinder() = default;

    virtual bool setText(const std::string& name, const StringArg& text);
    virtual bool setInteger(const std::string& name, int32_t value);
    virtual bool setBool(const std::string& name, bool value);
    virtual bool setStringList(const std::string& name, const StringList& list);
};

// Writes "name: value" lines into a list the caller owns. A list value
// prints its entries as bare lines, under a "name:" line unless the name is
// empty or starts with '_'.
class StringVectorValueBinder : public ValueBinder {
public:
    explicit StringVectorValueBinder(StringList& lines) : lines_(lines) {}

    bool setText(const std::string& name, const StringArg& text) override;
    bool setInteger(const std::string& name, int32_t value) override;
    bool setBool(const std::string& name, bool value) override;
    bool setStringList(const std::string& name, const StringList& list) override;

private:
    StringList& lines_;
};

// One result field. Its constructor appends it to the command's list.
class ResultParamBase {
public:
    ResultParamBase(ResultParamList* list, const char* name);
    ResultParamBase(const ResultParamBase&) = delete;
    ResultParamBase& operator=(const ResultParamBase&) = delete;
    virtual ~ResultParamBase() = default;

    virtual void output(ValueBinder& binder) const = 0;
    virtual void typeText(std::string& out) const = 0;

    uint8_t hidden = 0;
    std::string name;
};

class StringResult : public ResultParamBase {
public:
    StringResult(ResultParamList* list, const char* name) : ResultParamBase(list, name) {}
    void output(ValueBinder& binder) const override;
    void typeText(std::string& out) const override { out = "string"; }

    std::string value;
    uint8_t outputFlag = 1;
};

class BoolResult : public ResultParamBase {
public:
    BoolResult(ResultParamList* list, const char* name) : ResultParamBase(list, name) {}
    void output(ValueBinder& binder) const override;
    void typeText(std::string& out) const override { out = "bool"; }

    bool value = false;
};

class StringVectorResultField : public ResultParamBase {
public:
    StringVectorResultField(ResultParamList* list, const char* name) : ResultParamBase(list, name) {}
    void output(ValueBinder& binder) const override;
    void typeText(std::string& out) const override { out = name; }

    StringList list;
};

// The outcome of a command: method, status_text and status_code lines,
// shown according to the command's quiet and verbose switches.
class StatusCodeResultField : public ResultParamBase {
public:
    StatusCodeResultField(ResultParamList* list, PeeradmCommandInstance* command, const char* methodName);
    void output(ValueBinder& binder) const override;
    void typeText(std::string& out) const override { out = "status"; }

    PeeradmCommandInstance* command;
    // A run that never sets its status reports "application error".
    FileResult status {FileStatus::ApplicationError};
    std::string methodName;
};

// The settings of one profile, one line per setting. "ostrel" is the host,
// with ":" and the port when there is one, and is left out without a host.
class ProfileDetailsResultField : public ResultParamBase {
public:
    explicit ProfileDetailsResultField(ResultParamList* list) : ResultParamBase(list, "details") {}
    void output(ValueBinder& binder) const override;
    void typeText(std::string& out) const override { out = "profile-details"; }

    // The same members as a JSON object (the caller owns it), with "networks",
    // the interface names, before "log_level". No command uses it yet.
    jsHash* toJsonObject() const;
    // "name=value" lines in the order profile_name, ostrel, profile_dir,
    // network, deviceID, overlay_device_ip, overlay_mask, log_level. No
    // command uses it yet.
    void nameValueLines(StringList& lines) const;

    ProfileDetails details;
    uint8_t outputFlag = 1;
};
