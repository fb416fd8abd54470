#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class JsonHash;
class JsonArray;
class JsonString;
class JsonNum;
class JsonBool;

// Type codes returned by JsonNode::type.
enum JsonType : int {
    JSON_HASH = 0,
    JSON_STRING = 1,
    JSON_ARRAY = 2,
    JSON_BOOL = 3,
    JSON_NUM = 4,
    JSON_NULL = 5,
};

// A node of a JSON tree. Containers own their children; every pointer that a
// lookup returns is borrowed from the tree. Every getter answers with a fixed
// default when the node is of another kind or the member is absent, and sees
// through a RawJson to its parsed value.
class JsonNode {
public:
    using KeyPredicate = std::function<bool(const std::string&)>;
    using Selection = std::map<std::string, JsonNode*>;
    using ConstSelection = std::map<std::string, const JsonNode*>;

    // The empty string that getString returns when it finds nothing.
    static const std::string EMPTY_STRING;

    virtual ~JsonNode() = default;

    virtual bool equals(const JsonNode& other) const = 0;
    virtual bool notEquals(const JsonNode& other) const { return !equals(other); }
    virtual int type() const = 0;
    virtual bool isNull() const { return false; }
    virtual bool isTrue() const { return true; }
    virtual bool isRaw() const { return false; }

    virtual const JsonNode* get(std::string_view key) const;
    virtual JsonNode* get(std::string_view key);
    // "a/b", "list[2]/name", "links[role=shared]/interfaces[0]"; null when
    // any step is missing, the node itself for "".
    virtual JsonNode* getPath(std::string_view path);
    virtual const JsonNode* getPath(std::string_view path) const;
    virtual std::string getPathValue(std::string_view path) const;
    // Detaches a member; the caller owns the result.
    virtual JsonNode* remove(std::string_view key);
    virtual Selection select(const KeyPredicate& predicate);
    virtual ConstSelection select(const KeyPredicate& predicate) const;

    virtual const std::string& getString(std::string_view key) const;
    virtual bool getBool(std::string_view key) const;
    virtual int32_t getInt(std::string_view key) const;
    virtual int64_t getLong(std::string_view key) const;
    // The member when it is a number written as a whole JSON integer whose
    // value lies in [low, high]; false, out untouched, for any other member or
    // none. getInt keeps the low 32 bits and leading digits (1e4 reads 1), so
    // a value that must be in a range is read through this.
    bool getIntegerIn(std::string_view key, int64_t low, int64_t high, int64_t& out) const;
    virtual JsonArray* getArray(std::string_view key);
    virtual const JsonArray* getArray(std::string_view key) const;
    virtual JsonHash* getHash(std::string_view key);
    virtual const JsonHash* getHash(std::string_view key) const;

    // A single value as text: the string unquoted, the number text,
    // "true"/"false", "null"; "" for objects and arrays.
    virtual std::string toString() const { return std::string(); }
    // toString of a member, "" when absent.
    virtual std::string getAsString(std::string_view key) const;

    // Compact JSON text: no white space, object members in key order.
    virtual void write(std::ostream& out) const = 0;
    virtual std::string toJson() const;
    // A new deep copy owned by the caller.
    virtual JsonNode* clone() const = 0;
    // The value a RawJson holds, parsed on first use; null for other kinds.
    virtual JsonNode* parsed() const { return nullptr; }

    // The node as the given kind (a RawJson as its parsed value), or null.
    template <class T>
    T* cast()
    {
        JsonNode* node = isRaw() ? parsed() : this;
        return node ? dynamic_cast<T*>(node) : nullptr;
    }
    template <class T>
    const T* cast() const
    {
        const JsonNode* node = isRaw() ? parsed() : this;
        return node ? dynamic_cast<const T*>(node) : nullptr;
    }

    JsonNum* asNum() { return cast<JsonNum>(); }
    JsonString* asString() { return cast<JsonString>(); }
    JsonBool* asBool() { return cast<JsonBool>(); }
    JsonHash* asHash() { return cast<JsonHash>(); }
    JsonArray* asArray() { return cast<JsonArray>(); }
    const JsonNum* asNum() const { return cast<JsonNum>(); }
    const JsonString* asString() const { return cast<JsonString>(); }
    const JsonBool* asBool() const { return cast<JsonBool>(); }
    const JsonHash* asHash() const { return cast<JsonHash>(); }
    const JsonArray* asArray() const { return cast<JsonArray>(); }
    const JsonNum* asNumConst() const { return cast<JsonNum>(); }
    const JsonString* asStringConst() const { return cast<JsonString>(); }
    const JsonBool* asBoolConst() const { return cast<JsonBool>(); }
    const JsonHash* asHashConst() const { return cast<JsonHash>(); }
    const JsonArray* asArrayConst() const { return cast<JsonArray>(); }

    // Values of a node known to be of that kind; false, 0 or "" otherwise.
    bool boolValue() const;
    int32_t intValue() const;
    int64_t longValue() const;
    std::string stringValue() const;

protected:
    JsonNode() = default;
    JsonNode(const JsonNode&) = default;
    JsonNode& operator=(const JsonNode&) = default;

    // A plain copy chosen by type code (so a RawJson becomes the kind it
    // holds); null for an unknown code.
    static JsonNode* copyOf(const JsonNode& source);
};

class JsonString : public JsonNode {
public:
    explicit JsonString(std::string value = std::string()) : value_(std::move(value)) {}
    explicit JsonString(const char* value) : value_(value ? value : "") {}
    explicit JsonString(int value);
    JsonString(const JsonString& other) = default;
    JsonString& operator=(const JsonString& other) = default;

    virtual void assign(const JsonString& other) { value_ = other.value_; }
    const std::string& value() const { return value_; }

    bool equals(const JsonNode& other) const override;
    int type() const override { return JSON_STRING; }
    std::string toString() const override { return value_; }
    void write(std::ostream& out) const override;
    JsonString* clone() const override { return new JsonString(*this); }

private:
    std::string value_;
};

// A number kept as the text it was written with, so that it passes through
// unchanged (1.50 stays 1.50); it is converted only when asked.
class JsonNum : public JsonNode {
public:
    explicit JsonNum(std::string text) : text_(std::move(text)) {}
    explicit JsonNum(const char* text) : text_(text ? text : "") {}
    explicit JsonNum(int value) { set(value); }
    explicit JsonNum(int64_t value) { set(value); }
    JsonNum(const JsonNum& other) = default;
    JsonNum& operator=(const JsonNum& other) = default;

    virtual void assign(const JsonNum& other) { text_ = other.text_; }
    virtual void set(int value);
    virtual void set(unsigned int value);
    virtual void set(int64_t value);
    // Six significant digits, as printf's %g.
    virtual void set(double value);

    const std::string& text() const { return text_; }
    // strtol of the text (1.9 and 1e3 give 1), low 32 bits of the result.
    int32_t toInt() const;
    // The whole text as a decimal int64; 0 and a line on stderr when it is not.
    int64_t toLong() const;
    // True with the value when the text is a JSON integer (an optional minus,
    // digits, no leading zero) that fits an int64; the parser also keeps forms
    // such as 1e4, 2.5, +1 or 0x10 as written, which are no integer here.
    bool integerValue(int64_t& out) const;

    bool equals(const JsonNode& other) const override;
    int type() const override { return JSON_NUM; }
    std::string toString() const override { return text_; }
    void write(std::ostream& out) const override;
    JsonNum* clone() const override { return new JsonNum(*this); }

private:
    std::string text_;
};

class JsonBool : public JsonNode {
public:
    explicit JsonBool(bool value) : value_(value) {}
    JsonBool(const JsonBool& other) = default;
    JsonBool& operator=(const JsonBool& other) = default;

    virtual void assign(const JsonBool& other) { value_ = other.value_; }
    bool getValue() const { return value_; }

    bool equals(const JsonNode& other) const override;
    int type() const override { return JSON_BOOL; }
    bool isTrue() const override { return value_; }
    std::string toString() const override { return value_ ? "true" : "false"; }
    void write(std::ostream& out) const override;
    JsonBool* clone() const override { return new JsonBool(*this); }

private:
    bool value_;
};

class JsonNull : public JsonNode {
public:
    JsonNull() = default;
    JsonNull(const JsonNull& other) = default;
    JsonNull& operator=(const JsonNull& other) = default;

    virtual void assign(const JsonNull&) {}

    bool equals(const JsonNode& other) const override { return other.type() == JSON_NULL; }
    int type() const override { return JSON_NULL; }
    bool isNull() const override { return true; }
    bool isTrue() const override { return false; }
    std::string toString() const override { return "null"; }
    void write(std::ostream& out) const override;
    JsonNull* clone() const override { return new JsonNull(); }
};

class JsonArray : public JsonNode {
public:
    using Elements = std::vector<JsonNode*>;
    using iterator = Elements::iterator;
    using const_iterator = Elements::const_iterator;

    JsonArray() = default;
    // Takes the nodes in order and owns them.
    explicit JsonArray(const std::vector<JsonNode*>& nodes);
    // One JsonString per text.
    explicit JsonArray(const std::vector<std::string>& texts);
    JsonArray(const JsonArray& other);
    JsonArray& operator=(const JsonArray& other);
    ~JsonArray() override;

    // Deep copy; a RawJson element is copied as plain nodes of its parsed kind.
    virtual void assign(const JsonArray& other);

    size_t size() const { return elements_.size(); }
    bool isEmpty() const { return elements_.empty(); }
    iterator begin() { return elements_.begin(); }
    iterator end() { return elements_.end(); }
    const_iterator begin() const { return elements_.begin(); }
    const_iterator end() const { return elements_.end(); }
    const_iterator cbegin() const { return elements_.cbegin(); }
    const_iterator cend() const { return elements_.cend(); }

    // Null when the index is not below the size.
    JsonNode* at(size_t index);
    const JsonNode* at(size_t index) const;
    // Replaces (and deletes) the element; an index out of range leaves the
    // node with the caller.
    void setAt(size_t index, JsonNode* node);
    // Takes ownership; a null node is ignored.
    void append(JsonNode* node);
    void append(const std::string& text);
    // Removes the element's slot, deleting the element first when asked.
    void erase(iterator position, bool deleteNode);
    void clear(bool deleteNodes = true);

    bool equals(const JsonNode& other) const override;
    int type() const override { return JSON_ARRAY; }
    void write(std::ostream& out) const override;
    JsonArray* clone() const override { return new JsonArray(*this); }

private:
    Elements elements_;
};

class JsonHash : public JsonNode {
public:
    // Ordered by unsigned byte comparison of the keys; values are owned.
    using Members = std::map<std::string, JsonNode*, std::less<>>;

    // An empty object for places where a configuration section is absent.
    static const JsonHash EMPTY;

    JsonHash() = default;
    JsonHash(const JsonHash& other);
    JsonHash& operator=(const JsonHash& other);
    ~JsonHash() override;

    // Deep copy; a RawJson member is copied as plain nodes of its parsed kind.
    void assign(const JsonHash& other);

    size_t size() const { return members_.size(); }
    bool isEmpty() const { return members_.empty(); }
    const Members& entries() const { return members_; }
    // Appends every key in order; `out` is not cleared.
    void keys(std::vector<std::string>& out) const;

    // Takes ownership of the node and deletes the one it replaces. A null
    // node, or the node already stored under the key, changes nothing.
    void set(std::string key, JsonNode* node);
    void setText(std::string key, std::string_view text);
    void setString(std::string key, const std::string& value);
    void setInt(std::string key, int value);
    void setBool(std::string key, bool value);
    // Appends a JsonString to the array under the key, first storing a new
    // array there when the member is absent or not an array.
    void appendToArray(std::string_view key, const std::string& text);
    static void appendToArray(JsonHash* record, std::string_view key, const std::string& text);

    bool equals(const JsonNode& other) const override;
    int type() const override { return JSON_HASH; }
    const JsonNode* get(std::string_view key) const override;
    JsonNode* get(std::string_view key) override;
    JsonNode* remove(std::string_view key) override;
    Selection select(const KeyPredicate& predicate) override;
    ConstSelection select(const KeyPredicate& predicate) const override;
    const std::string& getString(std::string_view key) const override;
    bool getBool(std::string_view key) const override;
    int32_t getInt(std::string_view key) const override;
    int64_t getLong(std::string_view key) const override;
    JsonArray* getArray(std::string_view key) override;
    const JsonArray* getArray(std::string_view key) const override;
    JsonHash* getHash(std::string_view key) override;
    const JsonHash* getHash(std::string_view key) const override;
    std::string getAsString(std::string_view key) const override;
    void write(std::ostream& out) const override;
    JsonHash* clone() const override { return new JsonHash(*this); }

private:
    Members members_;
};

// JSON text kept as received and parsed only when a caller first looks
// inside; it is written back exactly as received. A text that does not parse
// behaves as null.
class RawJson : public JsonNode {
public:
    RawJson() = default;
    explicit RawJson(std::string text) : text_(std::move(text)) {}
    RawJson(const RawJson& other) : JsonNode(), text_(other.text_) {}
    RawJson& operator=(const RawJson& other);
    ~RawJson() override;

    const std::string& text() const { return text_; }

    bool equals(const JsonNode& other) const override;
    int type() const override;
    bool isNull() const override;
    bool isRaw() const override { return true; }
    const JsonNode* get(std::string_view key) const override;
    JsonNode* get(std::string_view key) override;
    JsonNode* getPath(std::string_view path) override;
    const JsonNode* getPath(std::string_view path) const override;
    std::string getPathValue(std::string_view path) const override;
    JsonNode* remove(std::string_view key) override;
    Selection select(const KeyPredicate& predicate) override;
    ConstSelection select(const KeyPredicate& predicate) const override;
    const std::string& getString(std::string_view key) const override;
    bool getBool(std::string_view key) const override;
    int32_t getInt(std::string_view key) const override;
    int64_t getLong(std::string_view key) const override;
    JsonArray* getArray(std::string_view key) override;
    const JsonArray* getArray(std::string_view key) const override;
    JsonHash* getHash(std::string_view key) override;
    const JsonHash* getHash(std::string_view key) const override;
    std::string toString() const override;
    std::string getAsString(std::string_view key) const override;
    void write(std::ostream& out) const override;
    std::string toJson() const override { return text_; }
    RawJson* clone() const override { return new RawJson(text_); }
    JsonNode* parsed() const override;

private:
    std::string text_;
    mutable JsonNode* parsed_ = nullptr;
    // A text that failed once fails again: it is not parsed a second time.
    mutable bool parseFailed_ = false;
};
