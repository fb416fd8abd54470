#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <vector>

// A text argument that never allocates: character pointers and strings are
// referenced, numbers, booleans and single characters are formatted into an
// inline buffer. Passed by reference and never kept beyond the call.
class StringArg {
public:
    StringArg(const char* text);
    StringArg(const std::string& text);
    StringArg(int value);
    StringArg(double value);
    StringArg(bool value);
    StringArg(char value);
    // Other integer types format as decimal too, so that a long or a size_t
    // argument is not ambiguous between the int, double, bool and char forms.
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, int>) StringArg(T value)
    {
        if constexpr (std::is_signed_v<T>)
            formatSigned(static_cast<long long>(value));
        else
            formatUnsigned(static_cast<unsigned long long>(value));
    }
    StringArg(const StringArg& other);
    StringArg& operator=(const StringArg&) = delete;
    ~StringArg() = default;

    // The shared empty argument; fills the pieces of `concat` a caller leaves out.
    static const StringArg& empty();

    int length() const { return length_; }
    const char* c_str() const { return text_; }
    bool isEmpty() const { return length_ == 0; }
    bool hasText() const { return length_ > 0; }

    bool equals(const StringArg& other) const;
    int compare(const StringArg& other) const;
    bool equalsN(const StringArg& other, int n) const;
    int compareN(const StringArg& other, int n) const;
    bool equalsIgnoreCase(const StringArg& other) const;
    int compareIgnoreCase(const StringArg& other) const;
    bool equalsIgnoreCaseN(const StringArg& other, int n) const;
    int compareIgnoreCaseN(const StringArg& other, int n) const;
    bool startsWith(const StringArg& prefix) const;
    bool endsWith(const StringArg& suffix) const;
    int indexOf(char c) const;
    int lastIndexOf(char c) const;
    int clampIndex(int i) const;

private:
    void formatSigned(long long value);
    void formatUnsigned(unsigned long long value);

    char buffer_[100];
    int32_t length_ = 0;
    const char* text_ = buffer_;
};

// An ordered list of owned strings.
class StringList {
public:
    StringList() = default;

    void add(const StringArg& text);
    int size() const { return static_cast<int>(entries_.size()); }
    bool inRange(int i) const { return i >= 0 && i < size(); }
    // An index out of range gives an empty string; the list does not grow.
    const std::string& at(int i) const;
    void set(int i, const StringArg& text);
    void remove(int i);
    void removeAt(int i) { remove(i); }
    void clear() { entries_.clear(); }
    int indexOf(const StringArg& text) const;
    int indexOfIgnoreCase(const StringArg& text) const;
    // Stable ascending sort by strcmp.
    void sort();
    // Sorts this list and makes every exchange in `other` too, keeping two
    // parallel lists in step; `other` must have at least as many entries.
    void sortWith(StringList& other);
    // Clears the list and adds every piece between separators, empty ones
    // included: n separators give n+1 entries.
    void split(const StringArg& text, char separator);

private:
    std::vector<std::string> entries_;
    std::string blank_;
};
