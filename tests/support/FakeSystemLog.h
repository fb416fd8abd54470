#pragma once

#include <cstdio>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace testsupport {

// A system log of our own: a datagram socket at /dev/log on a private tmpfs,
// in a mount namespace of this child process only.
class FakeSystemLog {
public:
    FakeSystemLog()
    {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("fakelog", "/dev", "tmpfs", 0, "mode=0755") != 0) {
            perror("fake system log");
            _exit(2);
        }
        fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/dev/log");
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            perror("bind /dev/log");
            _exit(2);
        }
        timeval tv = {0, 200000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    // Every entry received so far, as "<priority>tag: text" (the time stamp
    // that the C library puts after the priority is dropped).
    void printEntries()
    {
        char buffer[2048];
        for (;;) {
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            std::string entry(buffer, static_cast<size_t>(n));
            size_t close = entry.find('>');
            // "<14>Mar  3 14:03:07 " : the stamp is 15 characters and a blank.
            printf("%s%s\n", entry.substr(0, close + 1).c_str(), entry.substr(close + 17).c_str());
        }
    }

private:
    int fd_ = -1;
};

} // namespace testsupport
