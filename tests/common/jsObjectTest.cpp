/*
 * Unit tests for the jsObject JSON value model: shared scalar instances, kind tests and casts that
 * accept null, editing of hashes and arrays, deep cloning, and text output through appendJson and
 * appendJsonNumber. The json and number helpers render a value into a fresh string, so each
 * expectation compares plain text. ScopedJson holders own the top-level values, and a hash or
 * array taken from them is only borrowed. The expected strings fix the writer's layout: a blank
 * inside braces and brackets, ", " between entries, and no blank after a key's colon.
 */
#include "common/jsObject.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/StringArg.h"

namespace {

// Renders v into a new string, so the result holds only what appendJson adds for v.
std::string json(const jsObject* v)
{
    std::string out;
    appendJson(out, v);
    return out;
}

// Formats one double on its own through appendJsonNumber, with no container around it.
std::string number(double x)
{
    std::string out;
    appendJsonNumber(out, x);
    return out;
}

TEST(jsObjectTest, CommonScalarsAreSharedAndSurviveRelease)
{
    // Two makeNumber(1.0) calls give the same pointer, and the value is still readable after
    // release, so release does not free this shared instance.
    jsNumber* one = jsObject::makeNumber(1.0);
    EXPECT_EQ(one, jsObject::makeNumber(1.0));
    jsObject::release(one);
    EXPECT_TRUE(jsObject::isNumber(one));
    EXPECT_EQ(1.0, one->value());

    // 0.0 and -0.0 map to one instance, and so do a null C string, an empty C string and an empty
    // std::string.
    EXPECT_EQ(jsObject::makeNumber(0.0), jsObject::makeNumber(-0.0));
    EXPECT_EQ(jsObject::makeBool(true), jsObject::makeBool(true));
    EXPECT_EQ(jsObject::makeString(""), jsObject::makeString(static_cast<const char*>(nullptr)));
    EXPECT_EQ(jsObject::makeString(""), jsObject::makeString(std::string()));

    // 3.0 is not shared: each call makes a new object, and each one needs its own release.
    jsNumber* three = jsObject::makeNumber(3.0);
    jsNumber* three2 = jsObject::makeNumber(3.0);
    EXPECT_NE(three, three2);
    jsObject::release(three);
    jsObject::release(three2);

    jsString* empty = jsObject::makeString("");
    // Cloning the shared empty string returns that same pointer rather than a copy.
    EXPECT_EQ(empty, jsObject::clone(empty));
}

TEST(jsObjectTest, KindTestsAcceptNullAndMismatch)
{
    // isValid, isHash and asHash take null and answer false or null, so callers need no null check
    // first.
    EXPECT_FALSE(jsObject::isValid(nullptr));
    EXPECT_FALSE(jsObject::isHash(nullptr));
    EXPECT_EQ(nullptr, jsObject::asHash(static_cast<jsObject*>(nullptr)));
    jsObject* s = jsObject::makeString("x");
    // A cast to the wrong kind gives null, and the right kind gives back the same address.
    EXPECT_EQ(nullptr, jsObject::asArray(s));
    EXPECT_EQ(static_cast<void*>(s), static_cast<void*>(jsObject::asString(s)));
    jsObject::release(s);
}

TEST(jsObjectTest, HashSetReplacesRemovesAndIgnoresEmptyKeys)
{
    // The holder owns the hash; h only borrows it and must not be released.
    ScopedJson holder(jsObject::makeHash());
    jsHash* h = jsObject::asHash(holder.get());

    h->setNumber("a", 10);
    h->setString("b", "x");
    h->setBool("c", true);
    EXPECT_EQ(3, h->size());

    // Replacing keeps the position.
    h->setNumber("b", 7);
    // Entries keep insertion order, so "b" stays at index 1 when its value changes from a string
    // to 7.
    EXPECT_EQ(1, h->indexOf("b"));
    EXPECT_EQ(7.0, jsObject::asNumber(h->valueAt(1))->value());

    // Storing the same pointer again must not free it.
    jsObject* stored = h->valueAt(0);
    // Storing the pointer that is already there must keep it alive: releasing the old value before
    // the store would leave a freed pointer in slot 0.
    h->set("a", stored);
    EXPECT_EQ(stored, h->valueAt(0));
    EXPECT_EQ(10.0, jsObject::asNumber(stored)->value());

    // Removing "a" moves the last entry into its place.
    h->set("a", nullptr);
    // The order before removal was a, b, c; once a is gone, c takes index 0 and b stays at 1,
    // which is why c prints first.
    EXPECT_EQ("{ \"c\":true, \"b\":7 }", json(h));

    // Empty and null keys are ignored: both 99s are dropped, setArray("") returns null, and the
    // size stays 2.
    h->set("", jsObject::makeNumber(99));
    h->set(nullptr, jsObject::makeNumber(99));
    EXPECT_EQ(nullptr, h->setArray(""));
    EXPECT_EQ(2, h->size());
    EXPECT_EQ(-1, h->indexOf(""));
    // indexOfIgnoreCase finds "b" from "B", while indexOf matches case exactly.
    EXPECT_EQ(1, h->indexOfIgnoreCase("B"));
    EXPECT_EQ(-1, h->indexOf("B"));

    // detach hands the value to the caller without releasing it; here it is the shared true, and a
    // second detach of the removed key returns null.
    jsObject* detached = h->detach("c");
    EXPECT_EQ(jsObject::makeBool(true), detached);
    EXPECT_EQ(nullptr, h->detach("c"));
    EXPECT_EQ("{ \"b\":7 }", json(h));
}

TEST(jsObjectTest, ArraySetAppendsAtSizeAndDropsBeyond)
{
    ScopedJson holder(jsObject::makeArray());
    jsArray* a = jsObject::asArray(holder.get());

    // A null element is kept and written as null.
    a->append(nullptr);
    // set at index == size appends (index 1 on a one-element array); index 5 lies beyond the end
    // and is not stored.
    a->set(1, jsObject::makeString("s"));
    a->set(5, jsObject::makeString("dropped"));
    a->appendHash()->setNumber("n", 1);
    EXPECT_EQ("[ null, \"s\", { \"n\":1 } ]", json(a));

    // 3.5 is not a whole number, so the later expectation shows it written with six decimals.
    a->set(0, jsObject::makeNumber(3.5));
    // at returns null for any index outside 0..size-1, negative ones included.
    EXPECT_EQ(nullptr, a->at(3));
    EXPECT_EQ(nullptr, a->at(-1));

    // Detaching index 1 shifts the later elements down, and the caller must release the detached
    // string.
    jsObject* s = a->detach(1);
    EXPECT_EQ("[ 3.500000, { \"n\":1 } ]", json(a));
    jsObject::release(s);
    // popBack returns the last element for the caller to release, and returns null on an empty
    // array.
    jsObject::release(a->popBack());
    a->erase(0);
    EXPECT_TRUE(a->isEmpty());
    EXPECT_EQ(nullptr, a->popBack());
}

TEST(jsObjectTest, CloneIsDeepAndKeepsOrder)
{
    ScopedJson holder(jsObject::makeHash());
    jsHash* h = jsObject::asHash(holder.get());
    h->setString("z", "last");
    jsArray* list = h->setArray("a");
    list->appendNumber(4.25);
    list->appendHash()->setNull("k");

    // The copy must produce the same text as the original, key order z before a included.
    ScopedJson copy(jsObject::clone(h));
    EXPECT_EQ(json(h), json(copy.get()));
    jsHash* c = jsObject::asHash(copy.get());
    ASSERT_NE(nullptr, c);
    // The nested array is a separate object in the copy, so clearing the original's list leaves
    // the copy's list intact.
    EXPECT_NE(h->valueAt(1), c->valueAt(1));
    list->clear();
    EXPECT_EQ("{ \"z\":\"last\", \"a\":[ 4.250000, { \"k\":null } ] }", json(c));
    // Cloning null gives null.
    EXPECT_EQ(nullptr, jsObject::clone(nullptr));
}

TEST(jsObjectTest, WritesNumbers)
{
    struct Case {
        double value;
        const char* text;
    };
    // Whole non-negative values print without decimals, while -1 gets six; 0.000001 and 1.000001
    // print as 0 and 1; NaN and infinity, which JSON cannot hold, become null.
    const Case cases[] = {
        {1, "1"},
        {0, "0"},
        {-0.0, "0"},
        {2.5, "2.500000"},
        {-1, "-1.000000"},
        {1e10, "10000000000.000000"},
        {0.000001, "0"},
        {1.000001, "1"},
        {2147483647, "2147483647"},
        {0.5, "0.500000"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    // The value streamed after each check names the failing case in the message.
    for (const Case& c : cases)
        EXPECT_EQ(c.text, number(c.value)) << c.value;
}

TEST(jsObjectTest, WritesContainersWithBlanks)
{
    // Empty containers still get one blank between their brackets.
    ScopedJson h(jsObject::makeHash());
    EXPECT_EQ("{ }", json(h.get()));
    ScopedJson a(jsObject::makeArray());
    EXPECT_EQ("[ ]", json(a.get()));

    jsObject::asHash(h.get())->setNumber("n", 1);
    jsObject::asHash(h.get())->setString("s", "x");
    EXPECT_EQ("{ \"n\":1, \"s\":\"x\" }", json(h.get()));

    // A null value appends nothing and leaves the text already in out untouched.
    std::string out = "keep";
    appendJson(out, nullptr);
    EXPECT_EQ("keep", out);
}

TEST(jsObjectTest, EscapesStringsAndKeys)
{
    const std::string raw("\"\\\t\x01\xC3\x7F/\n\b\r\f", 11);
    ScopedJson s(jsObject::makeString(raw));
    EXPECT_EQ("\"\\\"\\\\\\t\\u0001?\\u007F/\\n\\b\\r\\u000C\"", json(s.get()));

    ScopedJson withNul(jsObject::makeString(std::string("a\0b", 3)));
    EXPECT_EQ("\"a\\u0000b\"", json(withNul.get()));

    ScopedJson h(jsObject::makeHash());
    // Keys go through the same escaping as string values.
    jsObject::asHash(h.get())->setString("a\"b\n", "v");
    EXPECT_EQ("{ \"a\\\"b\\n\":\"v\" }", json(h.get()));
}

TEST(jsObjectTest, StringListTakesTextOfStringsAndJsonOfOthers)
{
    ScopedJson holder(jsObject::makeArray());
    jsArray* a = jsObject::asArray(holder.get());
    a->appendString("plain \"text\"");
    a->appendNumber(5);
    a->appendBool(false);
    a->appendHash()->setString("k", "v");

    // The stale entry is gone afterwards, so setFromArray replaces the list's contents rather than
    // adding to them.
    StringList list;
    list.add("stale");
    setFromArray(list, a);
    ASSERT_EQ(4, list.size());
    // Strings contribute their raw text without quotes or escapes, and every other kind
    // contributes its JSON text.
    EXPECT_EQ("plain \"text\"", list.at(0));
    EXPECT_EQ("5", list.at(1));
    EXPECT_EQ("false", list.at(2));
    EXPECT_EQ("{ \"k\":\"v\" }", list.at(3));
}

} // namespace
