#pragma once

// A peer network namespace joined to the test's own by a veth pair, both
// ends up, made with `ip` and removed with the pair when the object goes,
// also after a failed assertion. For tests that run in the sandbox.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/KernelNames.h"

namespace testsupport {

class VethNamespace {
public:
    // tag: a few letters (at most four) that tell the test's objects apart.
    explicit VethNamespace(const std::string& tag)
        : ns_(uniqueName("qvr" + tag)), local_(uniqueKernelName(tag.substr(0, 4)))
    {
        ip({"netns", "add", ns_});
        ip({"link", "add", local_, "type", "veth", "peer", "name", "eth0", "netns", ns_});
    }
    // The local end goes first and at once: the namespace's own end, and with
    // it the pair, would only go some time after the namespace.
    ~VethNamespace()
    {
        EXPECT_TRUE(removeLink(local_)) << local_;
        runProgram({"ip", "netns", "del", ns_});
    }
    VethNamespace(const VethNamespace&) = delete;
    VethNamespace& operator=(const VethNamespace&) = delete;

    // Addresses ("10.1.0.1/24", "fd00::1/64") of the local and the peer end,
    // the MTU of both, and both ends up. IPv6 addresses skip duplicate
    // detection, so they are usable at once.
    void setUp(const std::vector<std::string>& local, const std::vector<std::string>& peer, int mtu)
    {
        for (const std::string& address : local)
            ip(addressArgs({}, address, local_));
        for (const std::string& address : peer)
            ip(addressArgs({"-n", ns_}, address, "eth0"));
        ip({"link", "set", local_, "mtu", std::to_string(mtu), "up"});
        ip({"-n", ns_, "link", "set", "eth0", "mtu", std::to_string(mtu), "up"});
    }

    // A socket of the peer namespace: made on a thread that enters it, the
    // socket stays in the namespace it was made in.
    int socketInside(int family, int type) const
    {
        int fd = -1;
        std::thread([&] {
            int nsFd = open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
            if (nsFd >= 0 && setns(nsFd, CLONE_NEWNET) == 0)
                fd = socket(family, type | SOCK_CLOEXEC, 0);
            if (nsFd >= 0)
                close(nsFd);
        }).join();
        return fd;
    }

    const std::string& localName() const { return local_; }
    const std::string& name() const { return ns_; }
    int localIndex() const { return static_cast<int>(if_nametoindex(local_.c_str())); }

    static void ip(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv {"ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        const ChildResult result = runProgram(argv);
        ASSERT_TRUE(result.exited && result.exitStatus == 0) << argv[1] << " " << argv[2] << ": " << result.err;
    }

private:
    static std::vector<std::string> addressArgs(std::vector<std::string> args, const std::string& address,
                                                const std::string& dev)
    {
        bool v6 = address.find(':') != std::string::npos;
        if (v6)
            args.push_back("-6");
        for (const char* word : {"addr", "add"})
            args.push_back(word);
        args.push_back(address);
        args.push_back("dev");
        args.push_back(dev);
        if (v6)
            args.push_back("nodad");
        return args;
    }

    std::string ns_;
    std::string local_;
};

} // namespace testsupport
