#pragma once

// Owning holder; the derived class says how the held type is freed. A base
// destructor cannot reach the derived release(), so every derived class
// calls reset(nullptr) in its own destructor.
template <typename T>
class ScopedRelease {
public:
    explicit ScopedRelease(T* object = nullptr) : held_(object) {}
    ScopedRelease(const ScopedRelease&) = delete;
    ScopedRelease& operator=(const ScopedRelease&) = delete;

    virtual void release(T* object) = 0;
    virtual ~ScopedRelease() = default;

    T* get() const { return held_; }
    bool isSet() const { return held_ != nullptr; }

    // Releases the held object, unless it is the one given, and holds the new one.
    void reset(T* object)
    {
        if (object == held_)
            return;
        T* old = held_;
        held_ = object;
        if (old)
            release(old);
    }

private:
    T* held_;
};

// Frees by delete.
template <typename T>
class ScopedPtr : public ScopedRelease<T> {
public:
    explicit ScopedPtr(T* object = nullptr) : ScopedRelease<T>(object) {}
    ~ScopedPtr() override { this->reset(nullptr); }
    void release(T* object) override { delete object; }
};
