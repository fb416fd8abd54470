// Stand-in for the local watchdog service: listens on UDP and writes every
// datagram it receives, byte for byte (NUL included), to a file or stdout.
//
//   watchdog-standin [--port N] [--address A] [--output FILE]
//
// Once bound it prints "listening on A:N" to standard error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DatagramRecorder.h"

namespace {

int usage()
{
    fprintf(stderr, "usage: watchdog-standin [--port N] [--address A] [--output FILE]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string address = "127.0.0.1";
    int port = 54179;
    const char* output = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc)
            return usage();
        const char* value = argv[++i];
        if (option == "--port") {
            char* end = nullptr;
            long number = strtol(value, &end, 10);
            if (*value == '\0' || *end != '\0' || number < 0 || number > 65535)
                return usage();
            port = static_cast<int>(number);
        } else if (option == "--address") {
            address = value;
        } else if (option == "--output") {
            output = value;
        } else {
            return usage();
        }
    }

    FILE* sink = output ? fopen(output, "ab") : stdout;
    if (sink == nullptr) {
        fprintf(stderr, "watchdog-standin: cannot open %s: %s\n", output, strerror(errno));
        return 1;
    }
    DatagramRecorder recorder;
    if (!recorder.bind(address, port)) {
        fprintf(stderr, "watchdog-standin: cannot bind %s:%d: %s\n", address.c_str(), port, strerror(errno));
        return 1;
    }
    fprintf(stderr, "listening on %s:%d\n", address.c_str(), recorder.port());
    fflush(stderr);

    std::string datagram;
    for (;;) {
        if (!recorder.receive(datagram, -1))
            continue;
        fwrite(datagram.data(), 1, datagram.size(), sink);
        fflush(sink);
    }
}
