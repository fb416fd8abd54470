#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/BuildTree.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

extern char** environ;

namespace testsupport {

// Runs tools/mgmt-server-standin.py for the lifetime of the object, and reads
// back what it recorded: one JSON object per request, and per event of the
// management line protocol (see the script for the keys). The HTTPS API
// listens on 127.0.0.1 and a free port; the line protocol, when asked for, on
// port 8096 of the listen address, in a network namespace when one is named
// (the stand-in at 10.77.0.1 of a VethNamespace whose near end is 10.77.0.2).
class ManagementServerStandin {
public:
    struct Options {
        std::string cert;
        std::string key;
        std::string clientCa; // "" accepts no client certificates
        std::string entropyBody; // "" serves real entropy
        bool https = true;
        int httpsPort = 0; // 0: a free port
        bool lines = false; // the management line protocol on port 8096
        std::string listen = "127.0.0.1";
        std::string netns = ""; // "" runs it in the test's own namespace
        std::string scenario = ""; // a scenario file, or ""
        bool onlyTls11 = false;
        std::string store = ""; // where support uploads are stored, or ""
        std::string supportAnswer = "200"; // "200", "500", "none" or "trickle"
    };
    static constexpr int kLinePort = 8096;

    explicit ManagementServerStandin(const Options& options)
    {
        std::string script = sourceDir() + "/tools/mgmt-server-standin.py";
        std::vector<std::string> args = {"/usr/bin/python3", script,     "--cert",      options.cert, "--key",
                                         options.key,        "--listen", options.listen};
        if (options.https)
            args.insert(args.end(), {"--record", recordPath(), "--port-file", work_.file("port"), "--port",
                                     std::to_string(options.httpsPort)});
        if (options.lines)
            args.insert(args.end(), {"--m2-port", std::to_string(kLinePort), "--m2-record", lineRecordPath(),
                                     "--m2-port-file", work_.file("m2-port"), "--m2-control", controlPath()});
        if (!options.scenario.empty())
            args.insert(args.end(), {"--scenario", options.scenario});
        if (!options.store.empty())
            args.insert(args.end(), {"--store", options.store});
        if (options.supportAnswer != "200")
            args.insert(args.end(), {"--support-answer", options.supportAnswer});
        if (options.onlyTls11)
            args.insert(args.end(), {"--m2-max-tls", "1.1"});
        if (!options.netns.empty())
            args.insert(args.begin(), {"ip", "netns", "exec", options.netns});
        if (!options.clientCa.empty())
            args.insert(args.end(), {"--client-ca", options.clientCa});
        if (!options.entropyBody.empty())
            args.insert(args.end(), {"--entropy-body", options.entropyBody});
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << script;
            return;
        }
        // Ends when the server has written its port, or has exited.
        const std::string portFile = work_.file(options.https ? "port" : "m2-port");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(portFile);
            if (!(in >> port_)) {
                port_ = 0;
                int status = 0;
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (port_ == 0)
            ADD_FAILURE() << "the management server stand-in did not start";
    }

    ~ManagementServerStandin()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // A stand-in stuck in a handler must not hold the test up: killed
            // after a few seconds.
            int status = 0;
            if (!waitFor([&] { return waitpid(pid_, &status, WNOHANG) != 0; }, std::chrono::seconds(5),
                         std::chrono::milliseconds(20))) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
    }

    ManagementServerStandin(const ManagementServerStandin&) = delete;
    ManagementServerStandin& operator=(const ManagementServerStandin&) = delete;

    int port() const { return port_; }
    std::string recordPath() const { return work_.file("requests.jsonl"); }
    std::string lineRecordPath() const { return work_.file("lines.jsonl"); }
    std::string controlPath() const { return work_.file("control"); }

    // The recorded events of the line protocol, one JSON text each.
    std::vector<std::string> lineEvents() const { return readLines(lineRecordPath()); }

    // One command to the control socket ("send <line>", "sendraw <text>",
    // "close", "silent on"); true when the stand-in answered it.
    bool control(const std::string& command) const
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::string path = controlPath();
        if (fd < 0 || path.size() >= sizeof address.sun_path) {
            if (fd >= 0)
                close(fd);
            return false;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // An answer that never comes fails the command rather than the whole run.
        timeval wait {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        std::string text = command + "\n";
        ok = ok && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        char answer[3] = {};
        ok = ok && read(fd, answer, sizeof answer) == 3 && std::string(answer, 3) == "ok\n";
        close(fd);
        return ok;
    }

    // The recorded requests, one JSON text each.
    std::vector<std::string> requests() const { return readLines(recordPath()); }

private:
    static std::vector<std::string> readLines(const std::string& path)
    {
        std::vector<std::string> lines;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    TempDir work_;
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace testsupport
