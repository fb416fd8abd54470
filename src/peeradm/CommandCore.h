#pragma once

#include <string>

#include "common/FileResult.h"
#include "common/StringArg.h"
#include "peeradm/InputParamBase.h"
#include "peeradm/ResultParamBase.h"

class PeeradmCommandInstance;
class jsObject;
class jsArray;
class jsHash;
class ValueBinder;

// Binds the words of a command line (everything after the program word; the
// first `consumed` of them name the command) to the command's parameters.
// Only the first problem is reported, always as "invalid argument".
void bindInputArgs(FileResult& status, PeeradmCommandInstance& command, const jsArray* args, int consumed);

// Hands every member of the object to the parameter of that name, then checks
// that each required parameter got a value.
void bind_json_args(FileResult& status, PeeradmCommandInstance& command, const jsHash* object);

// "--quiet", "--verbose", "--json" and "--text" set the command's switches.
bool applyOutputFlag(PeeradmCommandInstance& command, const StringArg& word);

InputParamBase* findParam(const InputParamList& params, const StringArg& name);

// Numbers are truncated toward zero; null, arrays and objects are refused.
bool assignJsonValue(InputParamBase& param, const jsObject* value);

// The parameter's form on a usage line: [name=<type>] when optional.
void usageToken(const InputParamBase& param, std::string& out);

// Every result field when the command succeeded, else only its status.
void printCommandOutput(const PeeradmCommandInstance& command, ValueBinder& binder);

// Replaces the lines with the command's help page.
void renderCommandHelp(StringList& lines, const InputParamList& params, const StringArg& commandWords,
                       const char* usageSuffix, const StringArg& description);

// Appends the command's three-line reference entry.
void renderCommandSummary(StringList& lines, const InputParamList& params, const ResultParamList& results,
                          const StringArg& usageText);
