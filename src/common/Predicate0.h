#pragma once

// A condition that a waiting thread polls.
class Predicate0 {
public:
    virtual ~Predicate0() = default;
    virtual bool test() = 0;
};

// Holds while the other predicate does not.
class InversePredicate0 : public Predicate0 {
public:
    explicit InversePredicate0(Predicate0& inner) : inner_(inner) {}
    bool test() override { return !inner_.test(); }

private:
    Predicate0& inner_;
};
