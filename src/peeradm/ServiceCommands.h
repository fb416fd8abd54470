#pragma once

#include "peeradm/PeeradmCommandInstance.h"

// The commands that drive the daemon through the init system and report on it.

class Hipcmd_ServiceStart : public PeeradmCommandInstance {
public:
    explicit Hipcmd_ServiceStart(const char* unused = nullptr);
    void run(FileResult& status) override;

    SysImplParam sys;
};

class Hipcmd_ServiceStop : public PeeradmCommandInstance {
public:
    explicit Hipcmd_ServiceStop(const char* unused = nullptr);
    void run(FileResult& status) override;

    SysImplParam sys;
};

// "service restart", also reached as "service bounce".
class Hipcmd_ServiceBounce : public PeeradmCommandInstance {
public:
    explicit Hipcmd_ServiceBounce(const char* unused = nullptr);
    void run(FileResult& status) override;

    SysImplParam sys;
    SingleWordParam full;
};

class Hipcmd_ShowStatus : public PeeradmCommandInstance {
public:
    explicit Hipcmd_ShowStatus(const char* unused = nullptr);
    void run(FileResult& status) override;

    BoolResult running;
    BoolResult ostrel;
    BoolResult tunnel;
};

class Hipcmd_SupportBundle : public PeeradmCommandInstance {
public:
    explicit Hipcmd_SupportBundle(const char* unused = nullptr);
    void run(FileResult& status) override;

    // Listed in the reference, never printed.
    StringResult bundleOutput;
};
