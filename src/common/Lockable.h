#pragma once

// A lock. All locks of the library are non-recursive: a thread that locks
// twice without unlocking blocks itself.
class Lockable {
public:
    virtual ~Lockable() = default;
    virtual void lock() = 0;
    virtual void unlock() = 0;
};
