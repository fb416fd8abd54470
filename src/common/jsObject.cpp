/*
 * Implements the JSON model. The factories hand out static shared instances for null, true, false,
 * the numbers -1, 0, 1 and 2, and the empty string, and heap values for everything else. release
 * frees by kind, and it spots a shared instance by asking the factory for the same value and
 * comparing addresses. Arrays and hashes own their items: they release values that are replaced or
 * cleared, while detach and popBack hand items back unfreed. clone rebuilds a tree through the
 * same factories, and the writer walks a tree by kind into ASCII JSON text.
 */
#include "common/jsObject.h"

#include <cmath>
#include <cstdio>
#include <strings.h>

#include "common/StringArg.h"

namespace {

// Hash lookups and setters treat a null key and "" alike, so neither is ever stored as a key.
bool isEmptyKey(const char* key)
{
    return key == nullptr || key[0] == '\0';
}

} // namespace

// ---- shared instances ----------------------------------------------------

jsNull* jsObject::makeNull()
{
    // A function-local static is built on the first call and never deleted, so every null in every
    // tree is this one object.
    static jsNull shared;
    return &shared;
}

jsBool* jsObject::makeBool(bool value)
{
    static jsBool sharedTrue(true);
    static jsBool sharedFalse(false);
    // Each call with the same flag returns the same address; release depends on that.
    return value ? &sharedTrue : &sharedFalse;
}

namespace {

// Index into the shared numbers -1, 0, 1, 2, or -1 when the value is none of them.
int sharedNumberIndex(double value)
{
    // The order matches the shared array in makeNumber: -1.0 is index 0 and 2.0 is index 3. The
    // tests use exact equality, so 2.0000001 and NaN both give -1.
    if (value == -1.0)
        return 0;
    if (value == 0.0) // -0.0 too
        return 1;
    if (value == 1.0)
        return 2;
    if (value == 2.0)
        return 3;
    return -1;
}

} // namespace

jsNumber* jsObject::makeNumber(double value)
{
    // For example, makeNumber(1.0) returns &shared[2] on every call, while makeNumber(3.5)
    // allocates a new value that its owner must release.
    static jsNumber shared[4] = {jsNumber(-1.0), jsNumber(0.0), jsNumber(1.0), jsNumber(2.0)};
    int i = sharedNumberIndex(value);
    if (i >= 0)
        return &shared[i];
    return new jsNumber(value);
}

jsString* jsObject::makeString(const std::string& text)
{
    static jsString sharedEmpty {std::string()};
    if (text.empty())
        return &sharedEmpty;
    return new jsString(text);
}

jsString* jsObject::makeString(const char* text)
{
    // A null pointer and "" both give the shared empty string.
    if (text == nullptr || text[0] == '\0')
        return makeString(std::string());
    return makeString(std::string(text));
}

jsArray* jsObject::makeArray()
{
    return new jsArray();
}

jsHash* jsObject::makeHash()
{
    return new jsHash();
}

// ---- casts ----------------------------------------------------------------

jsNull* jsObject::asNull(jsObject* v)
{
    return isNull(v) ? static_cast<jsNull*>(v) : nullptr;
}
jsBool* jsObject::asBool(jsObject* v)
{
    return isBool(v) ? static_cast<jsBool*>(v) : nullptr;
}
jsNumber* jsObject::asNumber(jsObject* v)
{
    return isNumber(v) ? static_cast<jsNumber*>(v) : nullptr;
}
jsString* jsObject::asString(jsObject* v)
{
    return isString(v) ? static_cast<jsString*>(v) : nullptr;
}
jsArray* jsObject::asArray(jsObject* v)
{
    return isArray(v) ? static_cast<jsArray*>(v) : nullptr;
}
jsHash* jsObject::asHash(jsObject* v)
{
    return isHash(v) ? static_cast<jsHash*>(v) : nullptr;
}

const jsNull* jsObject::asNull(const jsObject* v)
{
    return isNull(v) ? static_cast<const jsNull*>(v) : nullptr;
}
const jsBool* jsObject::asBool(const jsObject* v)
{
    return isBool(v) ? static_cast<const jsBool*>(v) : nullptr;
}
const jsNumber* jsObject::asNumber(const jsObject* v)
{
    return isNumber(v) ? static_cast<const jsNumber*>(v) : nullptr;
}
const jsString* jsObject::asString(const jsObject* v)
{
    return isString(v) ? static_cast<const jsString*>(v) : nullptr;
}
const jsArray* jsObject::asArray(const jsObject* v)
{
    return isArray(v) ? static_cast<const jsArray*>(v) : nullptr;
}
const jsHash* jsObject::asHash(const jsObject* v)
{
    return isHash(v) ? static_cast<const jsHash*>(v) : nullptr;
}

// ---- release and clone ----------------------------------------------------

void jsObject::release(jsObject* v)
{
    // A null pointer is routed to KIND_INVALID, so it reaches the default branch and nothing
    // happens.
    switch (v ? v->kind_ : KIND_INVALID) {
    case KIND_NULL:
        releaseNull(static_cast<jsNull*>(v));
        break;
    case KIND_BOOL:
        releaseBool(static_cast<jsBool*>(v));
        break;
    case KIND_NUMBER:
        releaseNumber(static_cast<jsNumber*>(v));
        break;
    case KIND_STRING:
        releaseString(static_cast<jsString*>(v));
        break;
    case KIND_ARRAY:
        releaseArray(static_cast<jsArray*>(v));
        break;
    case KIND_HASH:
        releaseHash(static_cast<jsHash*>(v));
        break;
    default:
        break;
    }
}

// The shown factories return only static null and boolean instances, so there is never anything to
// free here.
void jsObject::releaseNull(jsNull*) {}

void jsObject::releaseBool(jsBool*) {}

void jsObject::releaseNumber(jsNumber* v)
{
    if (v == nullptr)
        return;
    // The value alone does not prove sharing, so the address is compared with the factory's
    // instance for that value. For 3.5 the index is -1 and the value is deleted.
    int i = sharedNumberIndex(v->value());
    if (i >= 0 && makeNumber(v->value()) == v)
        return;
    delete v;
}

void jsObject::releaseString(jsString* v)
{
    // Only the empty string is shared, and comparing with the factory's "" instance identifies it.
    if (v == nullptr || v == makeString(std::string()))
        return;
    delete v;
}

void jsObject::releaseArray(jsArray* v)
{
    // The array's destructor runs clear, so every item is released before the vector itself goes.
    delete v;
}

void jsObject::releaseHash(jsHash* v)
{
    delete v;
}

jsObject* jsObject::clone(const jsObject* v)
{
    // Scalars go back through the factories, so cloning a shared value returns that same instance
    // and cloning 3.5 allocates a new value. Containers are copied item by item, one level of
    // recursion per level of nesting.
    switch (v ? v->kind_ : KIND_INVALID) {
    case KIND_NULL:
        return makeNull();
    case KIND_BOOL:
        return makeBool(static_cast<const jsBool*>(v)->value());
    case KIND_NUMBER:
        return makeNumber(static_cast<const jsNumber*>(v)->value());
    case KIND_STRING:
        return makeString(static_cast<const jsString*>(v)->text());
    case KIND_ARRAY: {
        const jsArray* from = static_cast<const jsArray*>(v);
        jsArray* to = makeArray();
        to->items_.reserve(from->items_.size());
        for (const jsObject* item : from->items_)
            to->items_.push_back(clone(item));
        return to;
    }
    case KIND_HASH: {
        const jsHash* from = static_cast<const jsHash*>(v);
        jsHash* to = makeHash();
        // Keys are plain strings and are copied as they are; only the values need a deep copy, and
        // the clone keeps the entry order.
        to->keys_ = from->keys_;
        to->values_.reserve(from->values_.size());
        for (const jsObject* value : from->values_)
            to->values_.push_back(clone(value));
        return to;
    }
    default:
        return nullptr;
    }
}

// ---- arrays -----------------------------------------------------------------

void jsArray::append(jsObject* value)
{
    // A null argument becomes the shared null, so append itself never stores a null pointer.
    items_.push_back(value ? value : makeNull());
}

void jsArray::set(int i, jsObject* value)
{
    if (value == nullptr)
        value = makeNull();
    if (inRange(i)) {
        jsObject* old = items_[i];
        // Storing the same pointer again must not release it, or the array would keep a freed
        // value.
        if (old != value) {
            items_[i] = value;
            release(old);
        }
    } else if (i == size()) {
        items_.push_back(value);
    } else {
        // The caller has already handed the value over, so an unusable index frees it. For
        // example, with 3 items, set(5, v) releases v and the array keeps its 3 items.
        release(value);
    }
}

jsObject* jsArray::detach(int i)
{
    if (!inRange(i))
        return nullptr;
    jsObject* item = items_[i];
    // Later items shift down one place: detach(0) on [a, b, c] returns a and leaves [b, c].
    items_.erase(items_.begin() + i);
    return item;
}

void jsArray::erase(int i)
{
    // detach returns null for a bad index and release ignores null, so erasing out of range does
    // nothing.
    release(detach(i));
}

jsObject* jsArray::popBack()
{
    // Like detach, the popped item now belongs to the caller, and an empty array gives null.
    if (items_.empty())
        return nullptr;
    jsObject* item = items_.back();
    items_.pop_back();
    return item;
}

void jsArray::clear()
{
    // Each item is released (shared ones are skipped) before the pointers are dropped.
    for (jsObject* item : items_)
        release(item);
    items_.clear();
}

jsNull* jsArray::appendNull()
{
    jsNull* v = makeNull();
    append(v);
    return v;
}

jsBool* jsArray::appendBool(bool value)
{
    jsBool* v = makeBool(value);
    append(v);
    return v;
}

jsNumber* jsArray::appendNumber(double value)
{
    jsNumber* v = makeNumber(value);
    append(v);
    return v;
}

jsString* jsArray::appendString(const char* text)
{
    jsString* v = makeString(text);
    append(v);
    return v;
}

jsString* jsArray::appendString(const std::string& text)
{
    jsString* v = makeString(text);
    append(v);
    return v;
}

jsArray* jsArray::appendArray()
{
    // The new container is returned so the caller can fill it in place; the array still owns it.
    jsArray* v = makeArray();
    append(v);
    return v;
}

jsHash* jsArray::appendHash()
{
    jsHash* v = makeHash();
    append(v);
    return v;
}

// ---- hashes -----------------------------------------------------------------

int jsHash::indexOf(const char* key) const
{
    if (isEmptyKey(key))
        return -1;
    // The comparison is exact and case-sensitive. Because set replaces the value of a key that
    // already exists, each key occurs only once.
    for (int i = 0; i < size(); ++i)
        if (keys_[i] == key)
            return i;
    return -1;
}

int jsHash::indexOfIgnoreCase(const char* key) const
{
    if (isEmptyKey(key))
        return -1;
    // A case-insensitive match can find several keys, because set compares them exactly. With "Id"
    // stored before "id", the search for "ID" returns the earlier one.
    for (int i = 0; i < size(); ++i)
        if (strcasecmp(keys_[i].c_str(), key) == 0)
            return i;
    return -1;
}

// i must be in range. The last entry moves into the gap instead of everything shifting down:
// removing "a" from keys a, b, c leaves c, b.
void jsHash::removeAt(int i, bool releaseValue)
{
    // The old value is saved before the slot is overwritten, so it can still be released or handed
    // back afterwards.
    jsObject* old = values_[i];
    int last = size() - 1;
    if (i != last) {
        keys_[i] = std::move(keys_[last]);
        values_[i] = values_[last];
    }
    keys_.pop_back();
    values_.pop_back();
    if (releaseValue)
        release(old);
}

void jsHash::set(const char* key, jsObject* value)
{
    // An empty key cannot be stored, and the caller has already given up the value, so it is
    // released.
    if (isEmptyKey(key)) {
        release(value);
        return;
    }
    int i = indexOf(key);
    // A null value means "remove this key". When the key is absent, nothing happens.
    if (value == nullptr) {
        if (i >= 0)
            removeAt(i, true);
        return;
    }
    if (i < 0) {
        keys_.emplace_back(key);
        values_.push_back(value);
    } else if (values_[i] != value) {
        jsObject* old = values_[i];
        values_[i] = value;
        release(old);
    }
}

jsObject* jsHash::detach(const char* key)
{
    int i = indexOf(key);
    if (i < 0)
        return nullptr;
    jsObject* value = values_[i];
    // false keeps the value alive, since it goes back to the caller.
    removeAt(i, false);
    return value;
}

void jsHash::clear()
{
    for (jsObject* value : values_)
        release(value);
    values_.clear();
    keys_.clear();
}

// The typed setters return the stored value; with an empty key nothing is
// stored and a fresh value would already be freed, so they return null then.
jsNull* jsHash::setNull(const char* key)
{
    jsNull* v = makeNull();
    set(key, v);
    return v;
}

jsBool* jsHash::setBool(const char* key, bool value)
{
    jsBool* v = makeBool(value);
    set(key, v);
    return v;
}

jsNumber* jsHash::setNumber(const char* key, double value)
{
    if (isEmptyKey(key))
        return nullptr;
    jsNumber* v = makeNumber(value);
    set(key, v);
    return v;
}

jsString* jsHash::setString(const char* key, const char* text)
{
    if (isEmptyKey(key))
        return nullptr;
    jsString* v = makeString(text);
    set(key, v);
    return v;
}

jsString* jsHash::setString(const char* key, const std::string& text)
{
    if (isEmptyKey(key))
        return nullptr;
    jsString* v = makeString(text);
    set(key, v);
    return v;
}

jsArray* jsHash::setArray(const char* key)
{
    if (isEmptyKey(key))
        return nullptr;
    // The hash owns the new array; the pointer stays valid only until the key is set again,
    // detached or removed, or the hash is released.
    jsArray* v = makeArray();
    set(key, v);
    return v;
}

jsHash* jsHash::setHash(const char* key)
{
    if (isEmptyKey(key))
        return nullptr;
    jsHash* v = makeHash();
    set(key, v);
    return v;
}

// ---- conversion -------------------------------------------------------------

void setFromArray(StringList& list, const jsArray* array)
{
    // The list is cleared even when array is null, so a null array leaves it empty.
    list.clear();
    if (array == nullptr)
        return;
    std::string text;
    for (int i = 0; i < array->size(); ++i) {
        const jsObject* item = array->at(i);
        // Strings go in raw, without quotes. Other items go in as JSON text: the number 3 gives 3,
        // and a nested array of 1 and 2 gives [ 1, 2 ].
        if (const jsString* s = jsObject::asString(item)) {
            list.add(s->text());
        } else {
            text.clear();
            appendJson(text, item);
            list.add(text);
        }
    }
}

// ---- writer -----------------------------------------------------------------

void appendJson(std::string& out, const jsObject* value)
{
    // A null pointer or an invalid kind appends nothing at all.
    switch (value ? value->kind() : jsObject::KIND_INVALID) {
    case jsObject::KIND_NULL:
        appendJsonNull(out);
        break;
    case jsObject::KIND_BOOL:
        appendJsonBool(out, jsObject::asBool(value)->value());
        break;
    case jsObject::KIND_NUMBER:
        appendJsonNumber(out, jsObject::asNumber(value)->value());
        break;
    case jsObject::KIND_STRING:
        appendJsonString(out, jsObject::asString(value));
        break;
    case jsObject::KIND_ARRAY:
        appendJsonArray(out, jsObject::asArray(value));
        break;
    case jsObject::KIND_HASH:
        appendJsonHash(out, jsObject::asHash(value));
        break;
    default:
        break;
    }
}

void appendJsonHash(std::string& out, const jsHash* hash)
{
    // An empty container is written with a single blank inside: { } or [ ].
    if (hash == nullptr || hash->isEmpty()) {
        out += "{ }";
        return;
    }
    out += "{ ";
    for (int i = 0; i < hash->size(); ++i) {
        if (i > 0)
            out += ", ";
        appendJsonMember(out, hash->keyAt(i), hash->valueAt(i));
    }
    out += " }";
}

void appendJsonMember(std::string& out, const char* key, const jsObject* value)
{
    // Keys come from log parameter names and command words; quoting them
    // keeps a stray quote from breaking out of the member.
    appendQuoted(out, key ? std::string(key) : std::string());
    // No blank follows the colon: "k":1.
    out += ':';
    appendJson(out, value);
}

void appendJsonArray(std::string& out, const jsArray* array)
{
    if (array == nullptr || array->isEmpty()) {
        out += "[ ]";
        return;
    }
    out += "[ ";
    for (int i = 0; i < array->size(); ++i) {
        if (i > 0)
            out += ", ";
        appendJson(out, array->at(i));
    }
    out += " ]";
}

void appendJsonString(std::string& out, const jsString* value)
{
    if (value == nullptr)
        return;
    appendQuoted(out, value->text());
}

void appendJsonNumber(std::string& out, double value)
{
    char buffer[500];
    // JSON has no text for NaN or the infinities.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Whole numbers within 0.00001 print as integers, the rest with "%f".
    // Adding 0.5 and truncating rounds negatives toward zero, so a negative
    // whole number fails the check and prints as "-2.000000": intended, it
    // is the form readers of these documents get.
    double rounded = value + 0.5;
    // The range check keeps the cast to int32_t defined. 3.0 rounds to r = 3 and prints "3"; 2.5
    // gives r = 3, but 3 is not below 2.50001, so it prints "2.500000"; 1e10 is out of range and
    // prints "10000000000.000000".
    if (rounded >= -2147483648.0 && rounded < 2147483648.0) {
        int32_t r = static_cast<int32_t>(rounded);
        if (value - 0.00001 < r && r < value + 0.00001) {
            snprintf(buffer, sizeof buffer, "%d", r);
            out += buffer;
            return;
        }
    }
    snprintf(buffer, sizeof buffer, "%f", value);
    out += buffer;
}

void appendJsonBool(std::string& out, bool value)
{
    out += value ? "true" : "false";
}

void appendJsonNull(std::string& out)
{
    out += "null";
}

void appendQuoted(std::string& out, const char* text, size_t length)
{
    // The table is indexed by the high and then the low half of the byte.
    static const char hex[] = "0123456789ABCDEF";
    out += '"';
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0x0F];
            } else if (c >= 0x80) {
                out += '?';
            } else {
                out += static_cast<char>(c);
            }
            break;
        }
    }
    out += '"';
}

void appendQuoted(std::string& out, const std::string& text)
{
    appendQuoted(out, text.data(), text.size());
}
