/*
 * Checks that ownedMapClear empties a JSON object either way; with false the removed child is not
 * deleted, so the test takes ownership of it and can still read its value.
 */
#include <memory>

#include <gtest/gtest.h>

#include "common/JsonNode.h"
#include "common/OwnedMap.h"

namespace {

TEST(OwnedMapTest, EmptiesTheObjectDeletingOrHandingOverTheChildren)
{
    JsonHash object;
    object.setString("a", "x");
    object.set("b", new JsonArray());
    ownedMapClear(object, true);
    EXPECT_TRUE(object.isEmpty());

    auto* kept = new JsonString("kept");
    object.set("c", kept);
    ownedMapClear(object, false);
    EXPECT_TRUE(object.isEmpty());
    std::unique_ptr<JsonString> owner(kept); // still alive: the caller owns it now
    EXPECT_EQ(owner->value(), "kept");
}

} // namespace
