#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/ScopedPtr.h"

class StringList;
class jsNull;
class jsBool;
class jsNumber;
class jsString;
class jsArray;
class jsHash;

// The small JSON model of log records and of the control tool's commands.
// Values carry no virtual table: the kind field alone says what a value is,
// so a kind test on a destroyed value fails. Null, true, false, the numbers
// -1, 0, 1, 2 and the empty string are shared instances that release() never
// frees, so they may sit in any number of trees at once.
//
// A container owns what it holds: storing a value hands it over.
class jsObject {
public:
    enum Kind : int32_t {
        KIND_INVALID = 0,
        KIND_NULL = 1,
        KIND_BOOL = 2,
        KIND_NUMBER = 3,
        KIND_STRING = 4,
        KIND_ARRAY = 5,
        KIND_HASH = 6,
    };

    jsObject(const jsObject&) = delete;
    jsObject& operator=(const jsObject&) = delete;

    int32_t kind() const { return kind_; }

    // Kind tests and casts; all accept a null pointer.
    static bool isValid(const jsObject* v) { return v && v->kind_ >= KIND_NULL && v->kind_ <= KIND_HASH; }
    static bool isKind(const jsObject* v, int32_t kind) { return v && v->kind_ == kind; }
    static bool isNull(const jsObject* v) { return isKind(v, KIND_NULL); }
    static bool isBool(const jsObject* v) { return isKind(v, KIND_BOOL); }
    static bool isNumber(const jsObject* v) { return isKind(v, KIND_NUMBER); }
    static bool isString(const jsObject* v) { return isKind(v, KIND_STRING); }
    static bool isArray(const jsObject* v) { return isKind(v, KIND_ARRAY); }
    static bool isHash(const jsObject* v) { return isKind(v, KIND_HASH); }

    static jsNull* asNull(jsObject* v);
    static jsBool* asBool(jsObject* v);
    static jsNumber* asNumber(jsObject* v);
    static jsString* asString(jsObject* v);
    static jsArray* asArray(jsObject* v);
    static jsHash* asHash(jsObject* v);
    static const jsNull* asNull(const jsObject* v);
    static const jsBool* asBool(const jsObject* v);
    static const jsNumber* asNumber(const jsObject* v);
    static const jsString* asString(const jsObject* v);
    static const jsArray* asArray(const jsObject* v);
    static const jsHash* asHash(const jsObject* v);

    // Factories. Scalars equal to a shared instance return that instance.
    static jsNull* makeNull();
    static jsBool* makeBool(bool value);
    static jsNumber* makeNumber(double value);
    static jsString* makeString(const char* text);
    static jsString* makeString(const std::string& text);
    static jsArray* makeArray();
    static jsHash* makeHash();

    // Frees the value and everything below it; shared instances, null
    // pointers and invalid values are left alone.
    static void release(jsObject* v);
    static void releaseNull(jsNull* v);
    static void releaseBool(jsBool* v);
    static void releaseNumber(jsNumber* v);
    static void releaseString(jsString* v);
    static void releaseArray(jsArray* v);
    static void releaseHash(jsHash* v);

    // Deep copy; null for a null pointer or an invalid value.
    static jsObject* clone(const jsObject* v);

protected:
    explicit jsObject(int32_t kind) : kind_(kind >= KIND_NULL && kind <= KIND_HASH ? kind : KIND_INVALID) {}
    ~jsObject() { kind_ = KIND_INVALID; }

private:
    int32_t kind_;
};

class jsNull : public jsObject {
    friend class jsObject;
    jsNull() : jsObject(KIND_NULL) {}
};

class jsBool : public jsObject {
public:
    bool value() const { return value_ != 0; }

private:
    friend class jsObject;
    explicit jsBool(bool value) : jsObject(KIND_BOOL), value_(value ? 1 : 0) {}
    uint8_t value_;
};

class jsNumber : public jsObject {
public:
    double value() const { return value_; }

private:
    friend class jsObject;
    explicit jsNumber(double value) : jsObject(KIND_NUMBER), value_(value) {}
    double value_;
};

class jsString : public jsObject {
public:
    const char* c_str() const { return text_.c_str(); }
    int length() const { return static_cast<int>(text_.size()); }
    const std::string& text() const { return text_; }

private:
    friend class jsObject;
    explicit jsString(std::string text) : jsObject(KIND_STRING), text_(std::move(text)) {}
    std::string text_;
};

class jsArray : public jsObject {
public:
    int size() const { return static_cast<int>(items_.size()); }
    bool isEmpty() const { return items_.empty(); }
    bool inRange(int i) const { return i >= 0 && i < size(); }
    jsObject* at(int i) const { return inRange(i) ? items_[i] : nullptr; }

    // A null pointer stands for the shared null.
    void append(jsObject* value);
    // Replaces item i (releasing the old one), appends when i is the size;
    // any other index releases the value and leaves the array as it was.
    void set(int i, jsObject* value);
    // Removes item i and hands it to the caller; null when out of range.
    jsObject* detach(int i);
    void erase(int i);
    jsObject* popBack();
    void clear();

    jsNull* appendNull();
    jsBool* appendBool(bool value);
    jsNumber* appendNumber(double value);
    jsString* appendString(const char* text);
    jsString* appendString(const std::string& text);
    jsArray* appendArray();
    jsHash* appendHash();

private:
    friend class jsObject;
    jsArray() : jsObject(KIND_ARRAY) {}
    ~jsArray() { clear(); }
    std::vector<jsObject*> items_;
};

class jsHash : public jsObject {
public:
    int size() const { return static_cast<int>(keys_.size()); }
    bool isEmpty() const { return keys_.empty(); }
    bool inRange(int i) const { return i >= 0 && i < size(); }
    // i must be in range.
    const char* keyAt(int i) const { return keys_[i].c_str(); }
    jsObject* valueAt(int i) const { return inRange(i) ? values_[i] : nullptr; }
    // -1 when absent or for an empty key.
    int indexOf(const char* key) const;
    int indexOfIgnoreCase(const char* key) const;

    // An empty key releases the value; a null value removes the entry (the
    // last entry takes its place); an existing key keeps its position.
    void set(const char* key, jsObject* value);
    // Removes the entry and hands its value to the caller; null when absent.
    jsObject* detach(const char* key);
    void clear();

    jsNull* setNull(const char* key);
    jsBool* setBool(const char* key, bool value);
    jsNumber* setNumber(const char* key, double value);
    jsString* setString(const char* key, const char* text);
    jsString* setString(const char* key, const std::string& text);
    jsArray* setArray(const char* key);
    jsHash* setHash(const char* key);

private:
    friend class jsObject;
    jsHash() : jsObject(KIND_HASH) {}
    ~jsHash() { clear(); }
    void removeAt(int i, bool releaseValue);
    std::vector<std::string> keys_;
    std::vector<jsObject*> values_;
};

// Owning holder of one value; releases it when reset or destroyed.
class ScopedJson : public ScopedRelease<jsObject> {
public:
    explicit ScopedJson(jsObject* value = nullptr) : ScopedRelease<jsObject>(value) {}
    ~ScopedJson() override { reset(nullptr); }
    void release(jsObject* value) override { jsObject::release(value); }
};

// Clears the list, then adds the text of every string item and the JSON text
// of every other item.
void setFromArray(StringList& list, const jsArray* array);

// The writer. Each appends to out without clearing it. Containers are written
// with a blank inside the brackets and after each comma: { "k":1, "s":"x" }.
void appendJson(std::string& out, const jsObject* value);
void appendJsonHash(std::string& out, const jsHash* hash);
void appendJsonMember(std::string& out, const char* key, const jsObject* value);
void appendJsonArray(std::string& out, const jsArray* array);
void appendJsonString(std::string& out, const jsString* value);
void appendJsonNumber(std::string& out, double value);
void appendJsonBool(std::string& out, bool value);
void appendJsonNull(std::string& out);
// Control bytes are escaped and bytes 0x80-0xFF become "?", so the output is
// always plain ASCII.
void appendQuoted(std::string& out, const char* text, size_t length);
void appendQuoted(std::string& out, const std::string& text);
