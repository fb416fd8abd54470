// libFuzzer target for the control tool's lenient JSON text parser. The text
// goes in with its explicit length, NUL bytes included, into a copy without a
// terminating NUL, so the address sanitizer catches any read past the end
// and any use of a container the parser already freed. Beyond that it checks:
//  - a parsed value is a valid tree whose member names are never empty (an
//    object cannot hold an empty name, so one reaching it was lost or freed);
//  - the back-to-back object reader and the token printer take the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "common/jsObject.h"
#include "peeradm/JsonTextParser.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Walks the tree without recursion: the parser allows any depth.
void checkTree(const jsObject* root)
{
    std::vector<const jsObject*> pending {root};
    while (!pending.empty()) {
        const jsObject* value = pending.back();
        pending.pop_back();
        check(jsObject::isValid(value));
        if (const jsArray* array = jsObject::asArray(value)) {
            for (int i = 0; i < array->size(); ++i)
                pending.push_back(array->at(i));
        } else if (const jsHash* object = jsObject::asHash(value)) {
            for (int i = 0; i < object->size(); ++i) {
                check(object->keyAt(i)[0] != '\0');
                pending.push_back(object->valueAt(i));
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<char[]> exact(new char[size ? size : 1]);
    std::memcpy(exact.get(), data, size);
    const long length = static_cast<long>(size);

    ScopedJson value(parseJsonText(exact.get(), length));
    if (value.get())
        checkTree(value.get());

    ScopedJson objects(parseJsonSequence(exact.get(), length));
    if (objects.get())
        checkTree(objects.get());

    std::ostringstream tokens;
    printJsonTokens(exact.get(), length, tokens);
    return 0;
}
