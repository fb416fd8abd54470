#pragma once

// Environment variables changed for a scope. Each gets back, when the object
// goes (or at restore()), the value it had before its first change here, or
// its absence: a later test of the same program, and every process it starts,
// sees the environment as it was.

#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const char* name, const std::string& value) { set(name, value); }
    ~ScopedEnvironment() { restore(); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const char* name, const std::string& value)
    {
        save(name);
        setenv(name, value.c_str(), 1);
    }
    void unset(const char* name)
    {
        save(name);
        unsetenv(name);
    }
    // Puts every changed variable back now.
    void restore()
    {
        for (const Saved& saved : saved_) {
            if (saved.present)
                setenv(saved.name.c_str(), saved.value.c_str(), 1);
            else
                unsetenv(saved.name.c_str());
        }
        saved_.clear();
    }

private:
    struct Saved {
        std::string name;
        bool present;
        std::string value;
    };

    void save(const char* name)
    {
        for (const Saved& saved : saved_)
            if (saved.name == name)
                return;
        const char* value = getenv(name);
        saved_.push_back({name, value != nullptr, value != nullptr ? value : ""});
    }

    std::vector<Saved> saved_;
};

} // namespace testsupport
