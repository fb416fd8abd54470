#pragma once

// A value that one part of the program installs (the daemon's own, or a
// test's stand-in) and others read: each read is a copy, so what a reader
// then calls runs without this lock held.
//
//   Installed<Hooks>& hooks() { static Installed<Hooks> value; return value; }
//   hooks().set(std::move(mine));  ...  Hooks now = hooks().get();

#include <mutex>
#include <utility>

template <typename T>
class Installed {
public:
    T get() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return value_;
    }

    void set(T value)
    {
        std::lock_guard<std::mutex> guard(lock_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex lock_;
    T value_ {};
};
