// libFuzzer target for the JSON parser. Beyond "no crash, no leak, no
// out-of-bounds read" it checks two properties:
//  - a parsed tree, once written, parses back into an equal tree with the same
//    text (except for strings holding NUL, which the writer escapes as \u0000
//    and the parser refuses);
//  - a number at the top level is read exactly as strtold reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/JsonUtil.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

bool isSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

void checkRoundTrip(const JsonNode& root)
{
    std::string written = root.toJson();
    if (written.find("\\u0000") != std::string::npos)
        return;
    std::unique_ptr<JsonNode> again(JsonUtil::parse(written));
    check(again != nullptr);
    check(again->equals(root));
    check(again->toJson() == written);
}

void checkNumberAgainstStrtold(const std::string& text, const JsonNode* root)
{
    size_t start = 0;
    while (start < text.size() && isSpace(text[start]))
        ++start;
    if (start == text.size() || text[start] == '{' || text[start] == '[' || text[start] == '"')
        return;
    const char* begin = text.c_str() + start;
    char* end = nullptr;
    std::strtold(begin, &end);
    size_t accepted = static_cast<size_t>(end - begin);
    if (accepted == 0)
        return; // true, false, null or nothing
    bool onlySpaceAfter = true;
    for (size_t i = start + accepted; i < text.size(); ++i)
        onlySpaceAfter = onlySpaceAfter && isSpace(text[i]);
    check((root != nullptr) == onlySpaceAfter);
    if (root) {
        const JsonNum* number = root->asNum();
        check(number != nullptr);
        check(number->text() == std::string(begin, accepted));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The copy without a terminating NUL lets the address sanitizer catch
    // any read past the given length.
    std::unique_ptr<char[]> exact(new char[size ? size : 1]);
    std::memcpy(exact.get(), data, size);
    std::string_view text(exact.get(), size);

    std::unique_ptr<JsonNode> root(JsonUtil::parse(text));
    if (root)
        checkRoundTrip(*root);

    JsonHash target;
    if (JsonUtil::parseInto(text, target))
        checkRoundTrip(target);

    std::string terminated(text);
    checkNumberAgainstStrtold(terminated, root.get());
    return 0;
}
