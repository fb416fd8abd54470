#pragma once

#include <cstdint>
#include <string>

// Appends bytes to a file with plain write calls, nothing buffered in the
// process, so each message is in the file once write returns.
class UnbufferedFileWriter {
public:
    UnbufferedFileWriter() = default;
    ~UnbufferedFileWriter() { close(); }
    UnbufferedFileWriter(const UnbufferedFileWriter&) = delete;
    UnbufferedFileWriter& operator=(const UnbufferedFileWriter&) = delete;

    // Opens (creating with mode 0644) for appending; false for an empty path
    // or when the file cannot be opened.
    bool open(const std::string& path);
    bool isOpen() const { return fd_ >= 0; }
    void close();
    // All bytes or false; a failed write closes the file. A length <= 0
    // succeeds at once.
    bool write(const char* bytes, int32_t length);

private:
    int fd_ = -1;
};
