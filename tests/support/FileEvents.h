#pragma once

#include <climits>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

// Records, through inotify, what happens to one file name in a directory:
// 'C' created, 'A' attributes (mode) changed, 'M' content modified, 'W' closed
// after writing. The kernel queues the events in order, so the test reads them
// afterwards without racing the writer.
//
//   FileEvents events(dir, "device.key");
//   ... write the key ...
//   EXPECT_TRUE(events.modeSetBeforeContent());
class FileEvents {
public:
    FileEvents(const std::string& directory, std::string name) : name_(std::move(name))
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0)
            inotify_add_watch(fd_, directory.c_str(), IN_CREATE | IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE);
    }
    ~FileEvents()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    FileEvents(const FileEvents&) = delete;
    FileEvents& operator=(const FileEvents&) = delete;

    // The events so far, e.g. "CAMW".
    std::string read()
    {
        alignas(inotify_event) char buffer[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
        ssize_t length;
        while (fd_ >= 0 && (length = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* p = buffer; p < buffer + length;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                if (event->len > 0 && name_ == event->name) {
                    if (event->mask & IN_CREATE)
                        events_ += 'C';
                    if (event->mask & IN_ATTRIB)
                        events_ += 'A';
                    if (event->mask & IN_MODIFY)
                        events_ += 'M';
                    if (event->mask & IN_CLOSE_WRITE)
                        events_ += 'W';
                }
                p += sizeof(inotify_event) + event->len;
            }
        }
        return events_;
    }

    // Content was written, and no mode change came after the first write.
    bool modeSetBeforeContent()
    {
        std::string all = read();
        size_t firstWrite = all.find('M');
        return firstWrite != std::string::npos && all.find('A', firstWrite) == std::string::npos;
    }

private:
    std::string name_;
    int fd_ = -1;
    std::string events_;
};

} // namespace testsupport
