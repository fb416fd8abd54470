#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/JsonNode.h"
#include "netlink/Route.h"

class PlatformConfig;
class RawJson;

// Views of single entries of the platform description. They borrow their entry
// from the document, which must stay unchanged while they are used; a view of a
// missing entry is invalid and answers the getters' defaults.
class PlatformEntryView {
public:
    explicit PlatformEntryView(const JsonHash* entry) : entry_(entry), valid_(entry != nullptr) {}

    // Whether the entry exists and passed its last check.
    bool isValid() const { return valid_; }
    const JsonHash* entry() const { return entry_; }

protected:
    const JsonHash* entry_;
    bool valid_;
};

class PlatformInterface : public PlatformEntryView {
public:
    using PlatformEntryView::PlatformEntryView;

    const std::string& getIfname() const;
    bool getVlan() const;
    int getVlanTag() const;
    const std::string& getVlanParent() const;
    int getMtu() const;

    // Applies the "if_config" rules into `errors`.
    bool validate(JsonHash& errors, const JsonHash& rules);
};

class PlatformPort : public PlatformEntryView {
public:
    using PlatformEntryView::PlatformEntryView;

    const std::string& getLabel() const;
    const std::string& getType() const;
    // "wifi" and "cell" ports are wireless; "cell" ports are also cellular.
    bool isWireless() const;
    bool isCellular() const;
    void getInterfaces(std::vector<PlatformInterface>& out) const;
    const JsonHash* findInterface(const std::string& ifname) const;
    bool isVlanInterface(const std::string& ifname) const;
    // Only the first element of "interfaces" is looked at.
    bool isFirstInterface(const std::string& ifname) const;
    // The MTU of the first interface, -1 when it has none.
    int getMtu() const;

    bool validate(JsonHash& errors, const JsonHash& rules);
};

class PlatformIpConfig : public PlatformEntryView {
public:
    using PlatformEntryView::PlatformEntryView;

    const std::string& getProto() const;
    const std::string& getAddrFam() const;
    const std::string& getIpAddr() const;
    const std::string& getGateway() const;
    const JsonArray* getDns() const;
    // The name servers joined with "," (no blank).
    std::string getDnsText() const;

    bool validate(JsonHash& errors, const JsonHash& rules);
};

class PlatformLink : public PlatformEntryView {
public:
    using PlatformEntryView::PlatformEntryView;

    int getId() const;
    const std::string& getName() const;
    const std::string& getRole() const;
    // 0 when negative or absent.
    int getPrio() const;
    // Spanning tree is on unless the link says otherwise.
    bool getStp() const;
    bool getSnat() const;
    bool getMacMasquerade() const;
    const JsonArray* getInterfaces() const;
    void getInterfaceNames(std::vector<std::string>& out) const;
    std::string getFirstInterfaceName() const;
    void getIpConfigs(std::vector<PlatformIpConfig>& out) const;
    const JsonArray* getRoutesJson() const;
    void getRoutes(std::vector<Route>& out) const;
    // Judged by the port that carries the link's first interface.
    std::string getPortType(const PlatformConfig& config) const;
    bool isWireless(const PlatformConfig& config) const;
    bool isCellular(const PlatformConfig& config) const;
    // 1-based position among the links of the same role and port type: the
    // host network manager numbers its bridges and interfaces with it.
    int getOrdinal(const PlatformConfig& config) const;

    bool validate(JsonHash& errors, const JsonHash& rules, bool cellular);
    static void validateDns(JsonHash& errors, const JsonArray* dns);
};

// "platform.json" of the configuration directory: the device's ports, their
// interfaces and the links (port groups) built over them, with the outcome of
// the last validation.
class PlatformConfig {
public:
    // The rule set that validate applies, entry kind by entry kind.
    static const char* const validationRules;

    PlatformConfig() = default;
    PlatformConfig(const PlatformConfig&) = delete;
    PlatformConfig& operator=(const PlatformConfig&) = delete;
    virtual ~PlatformConfig() = default;

    // Replaces the document (the file's or the given text). The error record
    // of an earlier validation stays.
    bool load();
    bool load(const std::string& json);
    bool save() const;
    // The file's text, unparsed; null when there is none.
    static std::unique_ptr<RawJson> readRawJson();

    // Validated, or no validation has found errors in a non-empty document.
    bool isValid() const { return valid_ || (errors_.isEmpty() && !config_.isEmpty()); }
    const JsonHash& getConfig() const { return config_; }
    JsonHash& getConfig() { return config_; }
    std::string toJson() const { return config_.toJson(); }
    std::string getErrorsJson() const { return errors_.toJson(); }
    const JsonHash& getErrors() const { return errors_; }
    const JsonArray* getPortsJson() const { return config_.getArray("ports"); }
    const JsonArray* getLinksJson() const { return config_.getArray("links"); }
    void getPorts(std::vector<PlatformPort>& out) const;
    void getLinks(std::vector<PlatformLink>& out) const;

    const JsonHash* findPortByIfname(const std::string& ifname) const;
    const JsonHash* findInterfaceByIfname(const std::string& ifname) const;
    const JsonHash* findLinkByPortName(const std::string& ifname) const;
    // The first element of a top-level array whose text member `field` is `value`.
    const JsonHash* findEntry(const std::string& arrayKey, const std::string& field, const std::string& value) const;
    void findEntries(const std::string& arrayKey, const std::string& field, const std::string& value,
                     std::vector<const JsonHash*>& out) const;
    std::string getHaInterfaceName() const;
    // The VLAN interfaces of this document that `other` no longer has on the
    // port of the same label; false when both have the same ports.
    bool getRemovedVlanInterfaces(const PlatformConfig& other, std::vector<std::string>& out) const;
    bool linksOfRoleChanged(const PlatformConfig& other, const std::string& role) const;
    int nextLinkId() const;
    // The overlay link to use when the document has none.
    static std::unique_ptr<JsonHash> createDummyOverlayLink();

    // Checks the document; the messages go to the error record.
    bool validate();
    // The outcome of validating a file as one message: "File not found. <path>",
    // "Could not parse Json", or the error record; `message` stays untouched
    // when the file is valid.
    static void validateFile(const std::string& path, std::string& message);

private:
    bool parse(const std::string& json);

    bool valid_ = false;
    JsonHash config_;
    JsonHash errors_;
};
