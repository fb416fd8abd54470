#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "common/JsonNode.h"

// The JSON text parser. It is lenient in a few fixed places, which the
// management server's texts rely on: parseInto finds its object's opening
// brace anywhere in the text, whatever stands between a key and its colon is
// skipped, a comma may stand before a closing brace, and numbers are read as
// strtold reads them (+1, .5, 0x10, nan ...) and kept as written. Nesting is
// limited to kMaxDepth containers. The parser neither logs nor throws: it
// answers null or false.
class JsonUtil {
public:
    static constexpr int kMaxDepth = 512;

    virtual ~JsonUtil() = default;

    // A new tree of any kind owned by the caller, or null when the text is
    // not one JSON value followed by nothing but white space. A negative
    // length means up to the terminating NUL.
    static JsonNode* parse(std::string_view text);
    static JsonNode* parse(const char* text, int length);
    // Adds the members of the first object in the text to `target`; true when
    // only white space follows it. On failure the members read so far stay.
    static bool parseInto(std::string_view text, JsonHash& target);
    static bool parseInto(const char* text, JsonHash& target, int length);
    // parse, when the root is an array.
    static JsonArray* parseArray(std::string_view text);

    // The string's JSON escapes, without surrounding quotes: \" \\ \b \f \n
    // \r \t, and \u00XX for the other bytes below 0x20; every other byte as it
    // is (the slash too).
    static void escape(std::string_view text, std::ostream& out);
};
