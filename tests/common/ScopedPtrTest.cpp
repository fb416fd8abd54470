/*
 * Checks ScopedPtr ownership through Counted, whose static live count shows how many objects exist
 * after each step.
 */
#include "common/ScopedPtr.h"

#include <gtest/gtest.h>

namespace {

struct Counted {
    static int live;
    Counted() { ++live; }
    ~Counted() { --live; }
};
int Counted::live = 0;

TEST(ScopedPtrTest, ResetFreesTheOldObjectOnlyWhenItChanges)
{
    {
        ScopedPtr<Counted> p(new Counted);
        Counted* first = p.get();
        // Resetting to the pointer it already holds must not delete it, so live stays at 1.
        p.reset(first);
        EXPECT_EQ(1, Counted::live);
        p.reset(new Counted);
        EXPECT_EQ(1, Counted::live);
        p.reset(nullptr);
        EXPECT_FALSE(p.isSet());
        EXPECT_EQ(0, Counted::live);
        // Left set, so the check after the scope proves the destructor frees it.
        p.reset(new Counted);
    }
    EXPECT_EQ(0, Counted::live);
}

} // namespace
