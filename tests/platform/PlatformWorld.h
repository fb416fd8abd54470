#pragma once

// A small appliance for the platform tests: the probe record pointed at the
// stand-in programs of tools/platform-probes (which print what the test
// writes into the stand-in folder) and at a fake /proc and sysfs in the
// test's own folder; a product type and serial number of the test's choice.
// Everything is put back when the object goes.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "device/DeviceUtils.h"
#include "device/ProductDefinition.h"
#include "platform/PlatformProbes.h"
#include "support/BuildTree.h"
#include "support/TempDir.h"

namespace testsupport {

class PlatformWorld {
public:
    PlatformWorld()
    {
        const std::string tools = testsupport::sourceDir() + "/tools/platform-probes/";
        probes_.dmidecode = tools + "dmidecode";
        probes_.lspci = tools + "lspci";
        probes_.lsusb = tools + "lsusb";
        probes_.cpuinfo = dir_.file("proc/cpuinfo");
        probes_.procXen = dir_.file("proc/xen");
        probes_.deviceTreeModel = dir_.file("proc/device-tree/model");
        probes_.sysClassNet = dir_.file("sys/class/net");
        setPlatformProbes(probes_);
        setenv("QVR_STANDIN_DIR", dir_.file("standin").c_str(), 1);
        dir_.write("standin/.keep", "");
    }
    ~PlatformWorld()
    {
        setPlatformProbes(PlatformProbes());
        unsetenv("QVR_STANDIN_DIR");
        DeviceUtils::restoreProductDefinition();
    }
    PlatformWorld(const PlatformWorld&) = delete;
    PlatformWorld& operator=(const PlatformWorld&) = delete;

    const TempDir& dir() const { return dir_; }
    PlatformProbes& probes() { return probes_; }
    void applyProbes() { setPlatformProbes(probes_); }

    // What a stand-in probe prints: "dmidecode-type-1", "lspci", "lsusb".
    void standin(const std::string& name, const std::string& output) { dir_.write("standin/" + name, output); }
    void file(const std::string& path, const std::string& content) { dir_.write(path, content); }

    static void product(const std::string& productType, const std::string& serial = "")
    {
        ProductDefinition definition = ProductDefinition::builtIn();
        definition.productType = productType;
        DeviceUtils::installProductDefinition(definition, serial);
    }

    // One interface of a fake sysfs under `sysRoot` (".../sys"): its class/net
    // link into devices/<devicePath>/net/<name>, as the kernel writes it. With
    // a bus ("pci" or "usb") the device directory gets its subsystem link and
    // the ids: PCI ids in the device directory, USB ids in its parent (the
    // USB device of the interface) and the interface number beside them.
    static void addInterface(const std::string& sysRoot, const std::string& name, const std::string& devicePath,
                             const std::string& bus = "", unsigned vendor = 0, unsigned product = 0,
                             const std::string& interfaceNumber = "")
    {
        const std::string device = sysRoot + "/devices/" + devicePath;
        makeDirs(device + "/net/" + name);
        makeDirs(sysRoot + "/class/net");
        link("../../devices/" + devicePath + "/net/" + name, sysRoot + "/class/net/" + name);
        if (bus.empty())
            return;
        link("../../../" + devicePath.substr(devicePath.rfind('/') + 1), device + "/net/" + name + "/device");
        link("../../../bus/" + bus, device + "/subsystem");
        if (bus == "pci") {
            write(device + "/vendor", hex(vendor));
            write(device + "/device", hex(product));
        } else {
            const std::string parent = device.substr(0, device.rfind('/'));
            write(parent + "/idVendor", hex(vendor).substr(2));
            write(parent + "/idProduct", hex(product).substr(2));
            if (!interfaceNumber.empty())
                write(device + "/bInterfaceNumber", interfaceNumber + "\n");
        }
    }

    static void write(const std::string& path, const std::string& content)
    {
        makeDirs(path.substr(0, path.rfind('/')));
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(nullptr, f) << path;
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }

private:
    static std::string hex(unsigned value)
    {
        char text[16];
        std::snprintf(text, sizeof text, "0x%04x\n", value);
        return text;
    }
    static void makeDirs(const std::string& path)
    {
        for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
            mkdir(path.substr(0, at).c_str(), 0755);
        mkdir(path.c_str(), 0755);
    }
    static void link(const std::string& target, const std::string& path)
    {
        ASSERT_EQ(0, symlink(target.c_str(), path.c_str())) << path;
    }

    TempDir dir_;
    PlatformProbes probes_;
};

} // namespace testsupport
