#pragma once

// The customer PKI feature ("CustomerPki"): on the management server's
// request it makes a customer key and a certificate request for a subject
// the server chooses, installs the certificate the server signed for it and
// the customer's CA chain as the device's trust store, and removes the
// customer identity again. The identity selection of the device layer
// prefers the customer pair, so installing or removing it ends with a
// restart of the daemon.
//
// The subject reaches openssl as one argument, never through a shell, and
// only after its checks; a certificate replaces the identity only when it
// belongs to the customer key and, when a customer CA store exists, chains
// to it. The trust chain is staged in a private directory of its own.

#include <string>
#include <vector>

#include "features/FeaturePluggables.h"

class CustomerPkiFeaturePluggableImpl : public CustomerPkiFeaturePluggable {
public:
    static constexpr const char* kOpenssl = "/usr/bin/openssl";
    static constexpr const char* kWirelessConfig = "/etc/config/wireless";
    static constexpr size_t kMaxSubjectBytes = 1024;

    void createCSR(const std::string& subject) override;
    void installCert(const std::string& certificate) override;
    void clearCustomerCertificate() override;
    void installTrustChain(const std::string& path) override;
    void connected() override;
};

CustomerPkiFeaturePluggableImpl& customerPkiFeature();

// Starts with "/", at most kMaxSubjectBytes, no control character.
bool isValidCertificateSubject(const std::string& subject);

// The certificates of a chain file, each from its BEGIN line to its END line
// with a line end after each line. Only whole lines count (a last line
// without a line end is not read); text outside the markers and an
// unterminated block are dropped.
std::vector<std::string> splitCertificateChain(const std::string& text);
