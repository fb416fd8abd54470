/*
 * RawJson holds JSON text and parses it only when first asked about its content. It caches the
 * node in parsed_ and records a failed parse in parseFailed_, so bad text is parsed once at most.
 * Each accessor delegates to the cached node, and each falls back to what JSON null answers when
 * there is none. write emits the stored text rather than re-serializing the node, which is why
 * remove rewrites the text.
 */
#include <ostream>

#include "common/JsonNode.h"
#include "common/JsonUtil.h"

// Every question about the content goes to the parsed value. A text that does
// not parse answers as JSON null does, through the JsonNode defaults.

RawJson& RawJson::operator=(const RawJson& other)
{
    if (&other == this)
        return *this;
    // Only the text is copied. The cached node is dropped and the new text is parsed again on
    // demand, so two objects never share a node.
    delete parsed_;
    parsed_ = nullptr;
    parseFailed_ = false;
    text_ = other.text_;
    return *this;
}

RawJson::~RawJson()
{
    delete parsed_;
}

JsonNode* RawJson::parsed() const
{
    // Parses at most once: success caches the node, and failure sets parseFailed_ so later calls
    // skip the parse.
    if (!parsed_ && !parseFailed_) {
        parsed_ = JsonUtil::parse(text_);
        parseFailed_ = parsed_ == nullptr;
    }
    return parsed_;
}

bool RawJson::equals(const JsonNode& other) const
{
    if (&other == this)
        return true;
    const JsonNode* value = parsed();
    // Unparsable text equals only a node whose type is JSON null.
    return value ? value->equals(other) : other.type() == JSON_NULL;
}

int RawJson::type() const
{
    const JsonNode* value = parsed();
    return value ? value->type() : JSON_NULL;
}

bool RawJson::isNull() const
{
    const JsonNode* value = parsed();
    return value ? value->isNull() : true;
}

const JsonNode* RawJson::get(std::string_view key) const
{
    const JsonNode* value = parsed();
    return value ? value->get(key) : nullptr;
}

JsonNode* RawJson::get(std::string_view key)
{
    JsonNode* value = parsed();
    return value ? value->get(key) : nullptr;
}

JsonNode* RawJson::getPath(std::string_view path)
{
    JsonNode* value = parsed();
    if (value)
        return value->getPath(path);
    // With unparsable text, the empty path still resolves to this object, which itself answers as
    // null.
    return path.empty() ? this : nullptr;
}

const JsonNode* RawJson::getPath(std::string_view path) const
{
    // The const_cast only shares code: the non-const getPath changes nothing but the parse cache,
    // which const accessors fill as well.
    return const_cast<RawJson*>(this)->getPath(path);
}

std::string RawJson::getPathValue(std::string_view path) const
{
    const JsonNode* node = getPath(path);
    return node ? node->toString() : std::string();
}

JsonNode* RawJson::remove(std::string_view key)
{
    JsonNode* value = parsed();
    JsonNode* detached = value ? value->remove(key) : nullptr;
    // Keep the text, which is what gets written, in step with the content.
    if (detached)
        text_ = value->toJson();
    return detached;
}

JsonNode::Selection RawJson::select(const KeyPredicate& predicate)
{
    JsonNode* value = parsed();
    return value ? value->select(predicate) : Selection();
}

JsonNode::ConstSelection RawJson::select(const KeyPredicate& predicate) const
{
    const JsonNode* value = parsed();
    return value ? value->select(predicate) : ConstSelection();
}

const std::string& RawJson::getString(std::string_view key) const
{
    const JsonNode* value = parsed();
    return value ? value->getString(key) : EMPTY_STRING;
}

bool RawJson::getBool(std::string_view key) const
{
    const JsonNode* value = parsed();
    // False when the text does not parse.
    return value && value->getBool(key);
}

int32_t RawJson::getInt(std::string_view key) const
{
    const JsonNode* value = parsed();
    return value ? value->getInt(key) : 0;
}

int64_t RawJson::getLong(std::string_view key) const
{
    const JsonNode* value = parsed();
    return value ? value->getLong(key) : 0;
}

JsonArray* RawJson::getArray(std::string_view key)
{
    JsonNode* value = parsed();
    return value ? value->getArray(key) : nullptr;
}

const JsonArray* RawJson::getArray(std::string_view key) const
{
    const JsonNode* value = parsed();
    return value ? value->getArray(key) : nullptr;
}

JsonHash* RawJson::getHash(std::string_view key)
{
    JsonNode* value = parsed();
    return value ? value->getHash(key) : nullptr;
}

const JsonHash* RawJson::getHash(std::string_view key) const
{
    const JsonNode* value = parsed();
    return value ? value->getHash(key) : nullptr;
}

std::string RawJson::toString() const
{
    const JsonNode* value = parsed();
    // "null" matches what type() and isNull() report for unparsable text.
    return value ? value->toString() : "null";
}

std::string RawJson::getAsString(std::string_view key) const
{
    const JsonNode* value = parsed();
    return value ? value->getAsString(key) : std::string();
}

void RawJson::write(std::ostream& out) const
{
    // Writes the stored text unchanged, even text that does not parse.
    out.write(text_.data(), static_cast<std::streamsize>(text_.size()));
}
