#pragma once

// A condition that a waiting thread polls.
class Predicate0 {
public:
    virtual ~Predicate0() = default;
    virtual bool test() = 0;
};
