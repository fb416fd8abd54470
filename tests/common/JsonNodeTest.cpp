/*
 * Tests the JsonNode tree: typed getters and their defaults, path lookup with array selections,
 * ownership on set and remove, equality, copying, number conversion and text, and RawJson, which
 * holds text and behaves as the tree parsed from it. Trees come from JsonUtil::parse of kDocument
 * or small literals, and the parse helper turns an unparsable text into a test failure.
 */
#include "common/JsonNode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>

#include "common/JsonMessage.h"
#include "common/JsonUtil.h"

namespace {

std::unique_ptr<JsonNode> parse(const std::string& text)
{
    std::unique_ptr<JsonNode> root(JsonUtil::parse(text));
    EXPECT_NE(nullptr, root) << text;
    return root;
}

// A null node that reports its own deletion.
class TrackedNull : public JsonNull {
public:
    // Holds a reference, so the flag must outlive the node. That lets a test see a deletion that
    // happens when the owning hash is destroyed.
    explicit TrackedNull(bool& deleted) : deleted_(deleted) {}
    ~TrackedNull() override { deleted_ = true; }

private:
    bool& deleted_;
};

// The list entries differ in which members they have, so selections by key and value pick
// different elements. big needs more than 32 bits.
const char* kDocument = R"({
    "list": [
        {"name": "eth0", "mtu": 1500},
        {"name": "eth1", "mtu": 9000, "y": "second"},
        {"name": "eth2", "y": "third", "sub": [10, 11, 12]}
    ],
    "a": [1, 2],
    "h": {"k": "v"},
    "s": "text", "n": 42, "big": 4294967297, "f": 1.5, "b": true, "z": null
})";

} // namespace

TEST(JsonNodeTest, GettersAnswerDefaultsForAbsentMembersAndOtherKinds)
{
    auto root = parse(kDocument);
    EXPECT_EQ("text", root->getString("s"));
    // A non-string member yields a reference to the shared EMPTY_STRING, so the test compares
    // addresses.
    EXPECT_EQ(&JsonNode::EMPTY_STRING, &root->getString("n"));
    EXPECT_EQ("42", root->getAsString("n"));
    EXPECT_EQ("true", root->getAsString("b"));
    EXPECT_EQ("null", root->getAsString("z"));
    // getAsString renders scalars as JSON text but gives "" for containers and absent keys.
    EXPECT_EQ("", root->getAsString("h"));
    EXPECT_EQ("", root->getAsString("absent"));
    EXPECT_EQ(42, root->getInt("n"));
    // 4294967297 is 2^32 + 1: getInt keeps only the low 32 bits, 1, while getLong returns the full
    // value.
    EXPECT_EQ(1, root->getInt("big"));
    EXPECT_EQ(4294967297, root->getLong("big"));
    // On an object, a missing key or a member of the wrong kind reads as -1.
    EXPECT_EQ(-1, root->getInt("absent"));
    EXPECT_EQ(-1, root->getInt("s"));
    EXPECT_EQ(-1, root->getLong("absent"));
    EXPECT_TRUE(root->getBool("b"));
    EXPECT_FALSE(root->getBool("n"));
    EXPECT_NE(nullptr, root->getArray("a"));
    EXPECT_EQ(nullptr, root->getArray("h"));
    EXPECT_NE(nullptr, root->getHash("h"));
    EXPECT_EQ(nullptr, root->getHash("a"));

    // Other kinds than objects answer 0, not -1.
    JsonNode* array = root->get("a");
    EXPECT_EQ(0, array->getInt("x"));
    EXPECT_EQ(0, array->getLong("x"));
    EXPECT_EQ(0, root->get("s")->getInt("x"));
    EXPECT_EQ(nullptr, array->get("x"));
    EXPECT_EQ("", array->getString("x"));
}

TEST(JsonNodeTest, GetPathFollowsKeysAndSelections)
{
    auto root = parse(kDocument);
    const std::pair<const char*, const char*> found[] = {
        {"a/", "[1,2]"},
        {"/h/k", "\"v\""},
        {"list[1]/name", "\"eth1\""},
        {"list[]/name", "\"eth0\""},
        {"list[1x]/name", "\"eth1\""},
        {"list[ 2]/name", "\"eth2\""},
        {"list[name=eth0]/mtu", "1500"},
        {"list[x=*]/y", "\"second\""},
        {"list[name=eth2,2]/sub[1]", "11"},
        {"list[sub=]/name", "\"eth0\""},
        {"list[name=eth2]/sub[0]", "10"},
        {"a[1]", "2"},
    };
    for (const auto& [path, json] : found) {
        SCOPED_TRACE(path);
        const JsonNode* node = root->getPath(path);
        ASSERT_NE(nullptr, node);
        EXPECT_EQ(json, node->toJson());
    }
    // The empty path returns the node itself, and a path may start with a selection applied to the
    // current node.
    EXPECT_EQ(root.get(), root->getPath(""));
    EXPECT_EQ(root->get("a")->getPath("[0]"), root->getPath("a[0]"));

    // These cases are an index out of range, a non-numeric or unclosed selection, a key under an
    // array, an index on a hash, a value that matches nothing, an index too large, a member absent
    // from the selected element, a missing key, and parentheses.
    const char* missing[] = {"list[5]",           "list[abc]",         "list[0",   "a/b",    "h[0]", "list[name=eth9]",
                             "list[99999999999]", "list[name=eth0]/y", "absent/x", "list(0)"};
    for (const char* path : missing) {
        SCOPED_TRACE(path);
        EXPECT_EQ(nullptr, root->getPath(path));
    }
}

TEST(JsonNodeTest, GetPathValueRendersWhatThePathFinds)
{
    auto root = parse(kDocument);
    // String values come back without quotes. Containers and missing paths give "".
    EXPECT_EQ("eth1", root->getPathValue("list[1]/name"));
    EXPECT_EQ("9000", root->getPathValue("list[1]/mtu"));
    EXPECT_EQ("", root->getPathValue("h"));
    EXPECT_EQ("", root->getPathValue("list[7]"));
}

TEST(JsonNodeTest, PathsAndCastsSeeThroughRawJson)
{
    JsonHash root;
    // The hash owns the RawJson. Paths, type and the hash and array casts all act on its parsed
    // content.
    root.set("raw", new RawJson(R"({"ports":[{"id":"p1"},{"id":"p2"}]})"));
    EXPECT_EQ("p2", root.getPathValue("raw/ports[id=p2]/id"));
    EXPECT_EQ(JSON_HASH, root.get("raw")->type());
    EXPECT_NE(nullptr, root.getHash("raw"));
    EXPECT_NE(nullptr, root.get("raw")->asHash());
    EXPECT_EQ(nullptr, root.get("raw")->asArray());
}

TEST(JsonNodeTest, SetReplacesAndDeletesTheEarlierNode)
{
    bool firstDeleted = false;
    bool secondDeleted = false;
    {
        JsonHash hash;
        auto* first = new TrackedNull(firstDeleted);
        // Setting the stored node again must not delete it, since the hash would then hold a
        // dangling pointer.
        hash.set("k", first);
        hash.set("k", first); // the same node again changes nothing
        EXPECT_FALSE(firstDeleted);
        hash.set("k", new TrackedNull(secondDeleted));
        EXPECT_TRUE(firstDeleted);
        hash.set("k", nullptr); // a null child is never stored
        EXPECT_FALSE(secondDeleted);
        EXPECT_NE(nullptr, hash.get("k"));
    }
    // The hash's destructor deletes the node it still holds.
    EXPECT_TRUE(secondDeleted);
}

TEST(JsonNodeTest, RemoveHandsTheMemberToTheCaller)
{
    auto root = parse(R"({"a":1,"b":[2]})");
    // remove hands ownership to the caller. A second remove of the same key, and remove on an
    // array, return nullptr.
    std::unique_ptr<JsonNode> removed(root->remove("b"));
    ASSERT_NE(nullptr, removed);
    EXPECT_EQ("[2]", removed->toJson());
    EXPECT_EQ("{\"a\":1}", root->toJson());
    EXPECT_EQ(nullptr, root->remove("b"));
    EXPECT_EQ(nullptr, removed->remove("0"));
}

TEST(JsonNodeTest, EqualityComparesKindsAndTexts)
{
    // Numbers compare by their text, so 1 and 1.0 differ. RawJson compares by parsed content,
    // arrays compare in order, and hashes compare regardless of key order.
    EXPECT_FALSE(JsonNum("1").equals(JsonNum("1.0")));
    EXPECT_TRUE(JsonNum("1").equals(JsonNum("1")));
    EXPECT_FALSE(JsonNum("1").equals(JsonString("1")));
    EXPECT_TRUE(JsonNull().equals(RawJson("null")));
    EXPECT_TRUE(RawJson("null").equals(JsonNull()));
    EXPECT_TRUE(JsonString("x").equals(RawJson("\"x\"")));
    EXPECT_TRUE(RawJson(" [1, {\"a\":true}] ").equals(*parse("[1,{\"a\":true}]")));
    EXPECT_FALSE(parse("[1,2]")->equals(*parse("[2,1]")));
    EXPECT_FALSE(parse("{\"a\":1}")->equals(*parse("{\"a\":1,\"b\":1}")));
    EXPECT_FALSE(parse("{\"a\":1}")->equals(*parse("{\"b\":1}")));
    EXPECT_TRUE(parse("{\"b\":1,\"a\":[]}")->equals(*parse("{\"a\":[],\"b\":1}")));
    EXPECT_TRUE(JsonNum("1").notEquals(JsonNum("2")));
}

TEST(JsonNodeTest, IsTrueIsFalseOnlyForNullAndFalse)
{
    EXPECT_FALSE(JsonNull().isTrue());
    EXPECT_FALSE(JsonBool(false).isTrue());
    EXPECT_TRUE(JsonBool(true).isTrue());
    EXPECT_TRUE(JsonNum("0").isTrue());
    EXPECT_TRUE(RawJson("false").isTrue());
}

TEST(JsonNodeTest, CopyTurnsRawMembersIntoPlainNodes)
{
    JsonHash source;
    source.set("raw", new RawJson("[1,{\"x\":\"y\"}]"));
    source.setInt("n", 3);
    // The copy constructor turns the RawJson member into a plain JsonArray, while clone keeps it
    // raw.
    JsonHash copy(source);
    const JsonNode* member = copy.get("raw");
    ASSERT_NE(nullptr, member);
    EXPECT_FALSE(member->isRaw());
    EXPECT_EQ(typeid(JsonArray), typeid(*member));
    EXPECT_EQ("{\"n\":3,\"raw\":[1,{\"x\":\"y\"}]}", copy.toJson());
    EXPECT_TRUE(copy.equals(source));

    std::unique_ptr<JsonNode> clone(source.get("raw")->clone());
    EXPECT_TRUE(clone->isRaw());
}

TEST(JsonNodeTest, AssignFromOwnDescendantKeepsTheCopy)
{
    auto root = parse(R"({"inner":{"a":[1,2]},"other":1})");
    JsonHash* hash = root->asHash();
    // The source lives inside the target, so assign must take the copy before the target's old
    // members, including the source, are dropped.
    hash->assign(*hash->getHash("inner"));
    EXPECT_EQ("{\"a\":[1,2]}", hash->toJson());

    JsonArray* array = hash->getArray("a");
    auto nested = parse("[[5,6],7]");
    JsonArray* outer = nested->asArray();
    outer->assign(*outer->at(0)->asArray());
    EXPECT_EQ("[5,6]", outer->toJson());
    // Assigning an array to itself leaves it unchanged.
    array->assign(*array);
    EXPECT_EQ("[1,2]", array->toJson());
}

TEST(JsonNodeTest, CloneOfAMessageIsAPlainHash)
{
    JsonMessage message("{\"msg\":\"config\",\"x\":[1]}");
    std::unique_ptr<JsonNode> clone(message.clone());
    const JsonNode& cloned = *clone;
    EXPECT_EQ(typeid(JsonHash), typeid(cloned));
    EXPECT_TRUE(clone->equals(message));
    EXPECT_EQ("{\"msg\":\"config\",\"x\":[1]}", clone->toJson());
}

TEST(JsonNodeTest, RawJsonWritesItsTextUntilAMemberIsRemoved)
{
    // toJson returns the original text, with its spacing and order, until a member is removed.
    // Reading with getInt does not change it.
    RawJson raw("{\"b\": 1, \"a\": 2}");
    EXPECT_EQ("{\"b\": 1, \"a\": 2}", raw.toJson());
    EXPECT_EQ(2, raw.getInt("a"));
    EXPECT_EQ("{\"b\": 1, \"a\": 2}", raw.toJson());
    std::unique_ptr<JsonNode> removed(raw.remove("b"));
    ASSERT_NE(nullptr, removed);
    EXPECT_EQ("{\"a\":2}", raw.toJson());

    RawJson other("[1]");
    // Assignment carries the edited form, not the original text.
    other = raw;
    EXPECT_EQ("{\"a\":2}", other.toJson());
    EXPECT_EQ(nullptr, other.getArray("x"));
    EXPECT_EQ(JSON_HASH, other.type());
}

TEST(JsonNodeTest, RawJsonWithInvalidTextBehavesAsNull)
{
    // Text that does not parse leaves parsed() null. Every query then answers as for null, but
    // toJson still returns the stored text.
    RawJson raw("{broken");
    EXPECT_EQ(nullptr, raw.parsed());
    EXPECT_EQ(JSON_NULL, raw.type());
    EXPECT_TRUE(raw.isNull());
    EXPECT_TRUE(raw.equals(JsonNull()));
    EXPECT_EQ(nullptr, raw.get("a"));
    EXPECT_EQ("", raw.getString("a"));
    EXPECT_EQ(0, raw.getInt("a"));
    EXPECT_EQ(nullptr, raw.getHash("a"));
    EXPECT_EQ(nullptr, raw.getPath("a/b"));
    EXPECT_EQ(nullptr, raw.remove("a"));
    EXPECT_EQ(nullptr, raw.asHash());
    EXPECT_TRUE(raw.select([](const std::string&) { return true; }).empty());
    EXPECT_EQ("null", raw.toString());
    EXPECT_EQ("{broken", raw.toJson());

    JsonHash holder;
    holder.set("r", new RawJson(""));
    // An empty RawJson becomes a null node when the hash is copied.
    EXPECT_EQ(JSON_NULL, JsonHash(holder).get("r")->type());
}

TEST(JsonNodeTest, NumberConversions)
{
    // toInt keeps the low 32 bits (2^32 + 1 gives 1), truncates 1.9, reads only the leading 1 of
    // 1e3, allows a leading space and gives 0 for non-numbers.
    EXPECT_EQ(1, JsonNum("4294967297").toInt());
    EXPECT_EQ(1, JsonNum("1.9").toInt());
    EXPECT_EQ(1, JsonNum("1e3").toInt());
    EXPECT_EQ(-7, JsonNum(" -7").toInt());
    EXPECT_EQ(0, JsonNum("abc").toInt());
    EXPECT_EQ(-9000000000, JsonNum("-9000000000").toLong());

    testing::internal::CaptureStderr();
    // toLong rejects a fraction: it returns 0 and writes the message to standard error.
    EXPECT_EQ(0, JsonNum("1.5").toLong());
    EXPECT_EQ("Could not convert 1.5 to long value\n", testing::internal::GetCapturedStderr());
}

TEST(JsonNodeTest, IntegerInRangeTakesOnlyWholeJsonIntegers)
{
    std::unique_ptr<JsonNode> root =
        parse(R"({"max": 9223372036854775807, "min": -9223372036854775808, "zero": 0, "big": 4294977296,)"
              R"( "beyond": 9223372036854775808, "exp": 1e4, "huge": 1e300, "frac": 2.5, "whole": 10000.0,)"
              R"( "plus": +5, "hex": 0x10, "lead": 010, "minus0": -0, "text": "5", "yes": true, "nan": nan})");
    // Each case gives a key, the accepted range, whether getIntegerIn takes it, and the value
    // expected in out when it does.
    struct Case {
        const char* key;
        int64_t low, high;
        bool taken;
        int64_t value;
    };
    const Case cases[] = {
        {"max", INT64_MIN, INT64_MAX, true, INT64_MAX},
        {"min", INT64_MIN, INT64_MAX, true, INT64_MIN},
        {"zero", 0, 0, true, 0},
        {"minus0", 0, 0, true, 0},
        {"big", INT64_MIN, INT64_MAX, true, 4294977296},
        {"big", 1, 65535, false, 0},
        {"zero", 1, 65535, false, 0},
    };
    for (const Case& c : cases) {
        // 77 marks an untouched out: a rejected key must leave out as it was.
        int64_t out = 77;
        EXPECT_EQ(root->getIntegerIn(c.key, c.low, c.high, out), c.taken) << c.key;
        EXPECT_EQ(out, c.taken ? c.value : 77) << c.key;
    }
    for (const char* key :
         {"beyond", "exp", "huge", "frac", "whole", "plus", "hex", "lead", "text", "yes", "nan", "absent"}) {
        int64_t out = 77;
        EXPECT_FALSE(root->getIntegerIn(key, INT64_MIN, INT64_MAX, out)) << key;
        EXPECT_EQ(out, 77) << key;
    }
}

TEST(JsonNodeTest, SetWritesNumbersLikeAStream)
{
    // set(double) writes as a default stream would, with six significant digits, so 1234567
    // becomes 1.23457e+06.
    const std::pair<double, const char*> doubles[] = {
        {0.1, "0.1"}, {100.0, "100"}, {1234567.0, "1.23457e+06"}, {1e20, "1e+20"}, {0.00001, "1e-05"}, {-2.5, "-2.5"},
    };
    JsonNum number("0");
    for (const auto& [value, text] : doubles) {
        number.set(value);
        EXPECT_EQ(text, number.text());
    }
    // Unsigned and 64-bit integers are written in full.
    number.set(4000000000u);
    EXPECT_EQ("4000000000", number.text());
    number.set(int64_t {-9000000000});
    EXPECT_EQ("-9000000000", number.text());
    EXPECT_EQ("-3", JsonNum(-3).text());
    EXPECT_EQ("-3", JsonString(-3).value());
}

TEST(JsonNodeTest, ArrayEditing)
{
    JsonArray array(std::vector<std::string> {"a", "b", "c"});
    auto* spare = new JsonNull();
    array.setAt(3, spare); // out of range: the node stays with the caller
    EXPECT_EQ("[\"a\",\"b\",\"c\"]", array.toJson());
    delete spare;
    array.setAt(1, new JsonNum("2"));
    array.append(new JsonBool(false));
    array.append(std::string("d"));
    // erase with true deletes the node. With false, below, the node is only unlinked, so the test
    // keeps it in a unique_ptr.
    array.erase(array.begin(), true);
    EXPECT_EQ("[2,\"c\",false,\"d\"]", array.toJson());
    // at returns nullptr past the end.
    EXPECT_EQ(nullptr, array.at(4));
    EXPECT_EQ("\"c\"", array.at(1)->toJson());
    std::unique_ptr<JsonNode> kept(array.at(0));
    array.erase(array.begin(), false);
    EXPECT_EQ("2", kept->toJson());
    EXPECT_EQ("[]", JsonArray(std::vector<JsonNode*> {}).toJson());
}

TEST(JsonNodeTest, HashHelpers)
{
    auto root = parse(R"({"b":1,"a":2,"ab":3,"c":4})");
    JsonHash* hash = root->asHash();

    std::vector<std::string> keys {"first"};
    // keys appends to the vector's existing contents, in sorted key order.
    hash->keys(keys);
    EXPECT_EQ((std::vector<std::string> {"first", "a", "ab", "b", "c"}), keys);

    // select maps each key that passes the predicate to the node the hash still owns.
    auto selection = hash->select([](const std::string& key) { return key[0] == 'a'; });
    ASSERT_EQ(2u, selection.size());
    EXPECT_EQ(hash->get("ab"), selection["ab"]);

    // appendToArray creates the array when the key is absent and replaces a non-array member with
    // a new array. The static form takes the hash pointer.
    hash->appendToArray("errors", "one");
    hash->appendToArray("c", "replaces a number");
    JsonHash::appendToArray(hash, "errors", "two");
    EXPECT_EQ("[\"one\",\"two\"]", hash->get("errors")->toJson());
    EXPECT_EQ("[\"replaces a number\"]", hash->get("c")->toJson());

    hash->setText("t", "x");
    hash->setString("s", std::string("y"));
    hash->setBool("f", false);
    EXPECT_EQ("x", hash->getString("t"));
    EXPECT_EQ("y", hash->getString("s"));
    EXPECT_EQ("false", hash->getAsString("f"));

    EXPECT_TRUE(JsonHash::EMPTY.isEmpty());
    EXPECT_EQ("{}", JsonHash::EMPTY.toJson());
}

TEST(JsonNodeTest, ValueConversionsOnOtherKindsGiveDefaults)
{
    JsonString text("x");
    EXPECT_FALSE(text.boolValue());
    EXPECT_EQ(0, text.intValue());
    EXPECT_EQ(0, text.longValue());
    EXPECT_EQ("", JsonNum("1").stringValue());
    EXPECT_EQ("x", text.stringValue());
    EXPECT_EQ(7, RawJson("7").intValue());
    EXPECT_TRUE(RawJson("true").boolValue());
}
