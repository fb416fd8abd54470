#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/BuildTree.h"
#include "support/TempDir.h"

extern char** environ;

namespace testsupport {

// Runs tools/mgmt-server-standin.py on 127.0.0.1 and a free port for the
// lifetime of the object, and reads back what it recorded: one JSON object
// per request (see the script for the keys).
class ManagementServerStandin {
public:
    struct Options {
        std::string cert;
        std::string key;
        std::string clientCa; // "" accepts no client certificates
        std::string entropyBody; // "" serves real entropy
    };

    explicit ManagementServerStandin(const Options& options)
    {
        std::string script = sourceDir() + "/tools/mgmt-server-standin.py";
        std::vector<std::string> args = {"python3",   script,     "--cert",     options.cert,  "--key",
                                         options.key, "--record", recordPath(), "--port-file", work_.file("port")};
        if (!options.clientCa.empty())
            args.insert(args.end(), {"--client-ca", options.clientCa});
        if (!options.entropyBody.empty())
            args.insert(args.end(), {"--entropy-body", options.entropyBody});
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << script;
            return;
        }
        // Ends when the server has written its port, or has exited.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(work_.file("port"));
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
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }

    ManagementServerStandin(const ManagementServerStandin&) = delete;
    ManagementServerStandin& operator=(const ManagementServerStandin&) = delete;

    int port() const { return port_; }
    std::string recordPath() const { return work_.file("requests.jsonl"); }

    // The recorded requests, one JSON text each.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> lines;
        std::ifstream in(recordPath());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    TempDir work_;
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace testsupport
