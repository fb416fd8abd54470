/*
 * An ordered list of heap-allocated JSON nodes that the array owns: the destructor, clear(true),
 * setAt and erase with deleteNode delete them. Copying makes deep copies through copyOf, so a copy
 * shares no node with its source.
 */
#include <ostream>

#include "common/JsonNode.h"

JsonArray::JsonArray(const std::vector<JsonNode*>& nodes)
{
    // Takes ownership of the given nodes, and append drops null entries.
    elements_.reserve(nodes.size());
    for (JsonNode* node : nodes)
        append(node);
}

JsonArray::JsonArray(const std::vector<std::string>& texts)
{
    elements_.reserve(texts.size());
    for (const std::string& text : texts)
        elements_.push_back(new JsonString(text));
}

JsonArray::JsonArray(const JsonArray& other) : JsonNode()
{
    assign(other);
}

JsonArray& JsonArray::operator=(const JsonArray& other)
{
    assign(other);
    return *this;
}

JsonArray::~JsonArray()
{
    clear(true);
}

void JsonArray::assign(const JsonArray& other)
{
    if (&other == this)
        return;
    // Copy first: `other` may live inside this array.
    Elements copy;
    copy.reserve(other.elements_.size());
    for (const JsonNode* element : other.elements_) {
        // A node that copyOf cannot copy is left out, so the copy can be shorter than the source.
        if (JsonNode* node = copyOf(*element))
            copy.push_back(node);
    }
    clear(true);
    elements_.swap(copy);
}

JsonNode* JsonArray::at(size_t index)
{
    return index < elements_.size() ? elements_[index] : nullptr;
}

const JsonNode* JsonArray::at(size_t index) const
{
    return index < elements_.size() ? elements_[index] : nullptr;
}

void JsonArray::setAt(size_t index, JsonNode* node)
{
    // An out-of-range index or a null node changes nothing. Putting back the node that is already
    // there must not delete it.
    if (index >= elements_.size() || !node || elements_[index] == node)
        return;
    delete elements_[index];
    elements_[index] = node;
}

void JsonArray::append(JsonNode* node)
{
    if (node)
        elements_.push_back(node);
}

void JsonArray::append(const std::string& text)
{
    elements_.push_back(new JsonString(text));
}

void JsonArray::erase(iterator position, bool deleteNode)
{
    // With deleteNode false the node survives and ownership passes to the caller. The iterator
    // must point at an element.
    if (deleteNode)
        delete *position;
    elements_.erase(position);
}

void JsonArray::clear(bool deleteNodes)
{
    if (deleteNodes) {
        for (JsonNode* element : elements_)
            delete element;
    }
    elements_.clear();
}

bool JsonArray::equals(const JsonNode& other) const
{
    if (&other == this)
        return true;
    if (other.type() != JSON_ARRAY)
        return false;
    const JsonArray* array = other.asArray();
    if (!array || array->elements_.size() != elements_.size())
        return false;
    for (size_t i = 0; i < elements_.size(); ++i) {
        // Compares element by element in order, so [1,2] and [2,1] differ.
        if (elements_[i]->notEquals(*array->elements_[i]))
            return false;
    }
    return true;
}

void JsonArray::write(std::ostream& out) const
{
    // Writes no spaces: two numbers give "[1,2]" and an empty array gives "[]".
    out.put('[');
    bool first = true;
    for (const JsonNode* element : elements_) {
        if (!first)
            out.put(',');
        first = false;
        element->write(out);
    }
    out.put(']');
}
