#pragma once

// The service host: the one object that stands for the kind of service the
// daemon runs. It picks the kind from the product model, enables, starts and
// initializes the kind's features with nodrik.conf, and from then on fans the
// daemon's lifecycle events out to them in list order. It also holds the
// run-mode word (HipServiceRunMode.cpp).
//
// The first init completes on the main thread before any thread that uses
// the host starts. Afterwards the list is only read, except by stopFeatures,
// which the daemon's stop calls once the management side has ended; other
// threads (the link manager's, the monitors') may still broadcast then: a
// short lock guards the list, the features run outside it, and a feature's
// stop copes with calls into it that are still in flight.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/KeyValueFile.h"
#include "device/NetInterface.h"
#include "features/FeatureBase.h"

class HipInstallable;
class JsonArray;
class JsonHash;

// The run-mode bits.
enum RunMode : uint32_t {
    RUN_MODE_PROTECTED = 0x1,
    RUN_MODE_TRANSPARENT = 0x2,
    RUN_MODE_DIAG = 0x10000,
    RUN_MODE_FACTORY_RESET = 0x40000,
    RUN_MODE_HA_PRIMARY = 0x80000,
    RUN_MODE_HA_SECONDARY = 0x100000,
    RUN_MODE_HA_ACTIVE = 0x200000,
};

class HipService {
public:
    // Null before the first init.
    static HipService* instance();
    // Builds the singleton for the product model once; later calls do nothing.
    static void init();
    // init with the given product model in place of the product's own.
    static void initWithModel(const std::string& model);
    // The kind a product model stands for: "APPdr..." Lunaro, other "APP..."
    // Mirelo, anything else Tessaro. A new object, not the singleton.
    static HipService* createKind(const std::string& model);
    // Forgets the singleton (deleting it), for test programs that build one
    // per case; the daemon keeps its one for the whole process.
    static void forgetInstance();
    // The singleton when its kind is installable (Mirelo, Lunaro), else null.
    static HipInstallable* installable();

    virtual void createInstance();
    // Stops and releases every listed feature and empties the list.
    virtual void stopFeatures();
    // Every feature's tick, then the due timers, then the due delayed calls.
    virtual void tick();
    virtual void resetFeatures();
    // Re-reads nodrik.conf, reconfigures the management client and reloads
    // the named feature (any registered one, listed or not, without starting
    // it), or every listed feature when the name is empty.
    virtual void reload(const std::string& featureName);
    virtual void setInterface(const std::string& name);
    virtual NetInterface* getInterface();
    virtual ~HipService() = default;
    // Runs before the features initialize; empty in every kind.
    virtual void configure(KeyValueMap& config, JsonHash* reply);

    void bridgeUp();
    void connected();
    void disconnected();
    void setFeatureFlags(const JsonArray* flags);
    void systemChanged(uint32_t mask, void* detail);
    void runModeChanged(uint32_t oldMode, uint32_t newMode);
    // Asks the link manager for the selected links of both families and
    // hands the list (empty without a link manager) to every feature.
    void activeLinksChanged();
    // The registered feature, enabled or not, without starting it; or null.
    FeatureBase* getFeature(const std::string& name);

    uint32_t getRunMode() const { return runMode; }
    bool isDiagMode() const { return hasRunMode(RUN_MODE_DIAG); }
    // A role in an HA pair without being its active member.
    bool isHaStandby() const
    {
        return hasRunMode(RUN_MODE_HA_PRIMARY | RUN_MODE_HA_SECONDARY) && !hasRunMode(RUN_MODE_HA_ACTIVE);
    }
    bool hasRunMode(uint32_t bits) const { return (runMode & bits) != 0; }
    // Rebuilds the word from the marker files, the "diag" directory and the
    // HA feature; when it changed, saves it and tells the features.
    void loadRunMode();
    // Writes the run_mode state file from the current word.
    void saveRunMode();
    // Tells the management server, then removes the device's identity and
    // saved state. Neither restarts the daemon nor reloads the run mode.
    void doFactoryReset(bool clearDeviceId);

    // A copy of the list of features, in order.
    std::vector<FeatureBase*> features() const;

    // Enables and lists the named features in order; names without a
    // pluggable object, and features listed already, are logged and skipped.
    void registerFeatures(const std::vector<std::string>& names);
    // The step of registerFeatures for one name and its object (or null).
    void listFeature(const std::string& name, FeatureBase* feature);

protected:
    HipService() = default;
    HipService(const HipService&) = delete;
    HipService& operator=(const HipService&) = delete;

private:
    uint32_t runMode = 0;
    mutable std::mutex featureLock;
    std::vector<FeatureBase*> featureList;
    NetInterface interface {
        ""
    };
};

class HipFirmware : public HipService {
public:
    void createInstance() override;
};

class Tessaro : public HipFirmware {};

class HipInstallable : public HipService {
public:
    void createInstance() override;
};

class Mirelo : public HipInstallable {};

class Lunaro : public Mirelo {
public:
    void createInstance() override { HipInstallable::createInstance(); }
};

// The feature lists of the platforms; Linux registers only its own.
void registerFeaturesLinuxMirelo(HipService& service);
void registerFeaturesWinMirelo(HipService& service);
void registerFeaturesMacOSMirelo(HipService& service);
void registerFeaturesAndroidMirelo(HipService& service);
void registerFeaturesiOSMirelo(HipService& service);
