// Who the device is: its id, its BHI UID, its certificates and key files.
#include "device/DeviceUtils.h"

#include <cstring>
#include <fstream>
#include <mutex>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/KeyValueFile.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

// Off in this edition: the private key file is protected by the device id.
constexpr bool kUseStoredPassphrase = false;

struct Identity {
    std::string deviceId;
    std::string bhiUid;
    std::string passphrase; // what getKeyPassphrase hands out
    std::string storedPassphrase; // set only when kUseStoredPassphrase is on
    std::string lsiPrefix;
    std::once_flag lsiPrefixOnce;
    std::mutex localLsiLock;
    std::string localLsi;
};

Identity& identity()
{
    static Identity id;
    return id;
}

std::string bhiUidOf(const std::string& deviceId)
{
    // 32473 is the private enterprise number of the product line.
    return "BHI@32473#" + deviceId;
}

bool customerPairInUse()
{
    return FileUtils::isRegularFile(DeviceUtils::getConfigPath("customer.pem")) &&
           FileUtils::isRegularFile(DeviceUtils::getConfigPath("customer.key"));
}

// Leading decimal digits of at most `count` characters; -1 when there are none.
long leadingDigits(const unsigned char* data, int length, int count)
{
    long value = -1;
    for (int i = 0; i < length && i < count && data[i] >= '0' && data[i] <= '9'; ++i)
        value = (value < 0 ? 0 : value * 10) + (data[i] - '0');
    return value;
}

// The first commonName entry of the subject, as UTF-8; false when there is none.
bool subjectCommonName(X509* certificate, std::string& commonName)
{
    X509_NAME* subject = X509_get_subject_name(certificate);
    int index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (index < 0)
        return false;
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0)
        return false;
    commonName.assign(reinterpret_cast<char*>(utf8), size_t(length));
    OPENSSL_free(utf8);
    return true;
}

} // namespace

const std::string& DeviceUtils::getDeviceID()
{
    Identity& id = identity();
    if (!id.deviceId.empty())
        return id.deviceId;
    std::string path = getConfigPath("device_id");
    std::ifstream in(path);
    std::string line;
    while (in.is_open() && std::getline(in, line)) {
        if (!line.empty())
            id.deviceId = line;
    }
    if (id.deviceId.empty()) {
        QVR_LOG_WARNING(logger(), "failed to read device ID").addParam("file", path);
    }
    return id.deviceId;
}

const std::string& DeviceUtils::getBHI_UID()
{
    Identity& id = identity();
    if (!id.bhiUid.empty())
        return id.bhiUid;
    const std::string& deviceId = getDeviceID();
    if (deviceId.empty()) {
        QVR_LOG_TRACE(logger(), "cannot determine device id");
        return id.bhiUid;
    }
    id.bhiUid = bhiUidOf(deviceId);
    return id.bhiUid;
}

void DeviceUtils::reloadIdentity()
{
    Identity& id = identity();
    id.deviceId.clear();
    id.bhiUid.clear();
    QVR_LOG_DEBUG(logger(), "DeviceUtils reloading device identity").addParam("bhi", getBHI_UID());
}

void DeviceUtils::setDeviceIdentity(const std::string& deviceId)
{
    Identity& id = identity();
    id.deviceId = deviceId;
    id.bhiUid = deviceId.empty() ? std::string() : bhiUidOf(deviceId);
}

std::string DeviceUtils::getPrivateKeyPath()
{
    return getConfigPath(getPrivateKeyFileName());
}

std::string DeviceUtils::getPrivateKeyFileName()
{
    return customerPairInUse() ? "customer.key" : "device.key";
}

std::string DeviceUtils::getCertificatePath()
{
    return getConfigPath(customerPairInUse() ? "customer.pem" : "device.pem");
}

std::string DeviceUtils::getCaCertDir()
{
    std::string customerCerts = getConfigPath("customer-certs");
    if (FileUtils::isDirectory(customerCerts) && customerPairInUse())
        return customerCerts;
    return getConfigPath("ca-certs");
}

X509* DeviceUtils::loadCertificateFile(const std::string& path)
{
    BIO* file = BIO_new_file(path.c_str(), "r");
    if (file == nullptr)
        return nullptr;
    X509* certificate = PEM_read_bio_X509(file, nullptr, nullptr, nullptr);
    BIO_free(file);
    return certificate;
}

std::string DeviceUtils::getCommonName(const std::string& subject)
{
    size_t start = subject.find("/CN=");
    return start == std::string::npos ? std::string() : subject.substr(start + 4);
}

bool DeviceUtils::isLegacyCertificate(const X509* certificate)
{
    const ASN1_TIME* notBefore = certificate ? X509_get0_notBefore(certificate) : nullptr;
    if (notBefore == nullptr)
        return false;
    const unsigned char* data = ASN1_STRING_get0_data(notBefore);
    int length = ASN1_STRING_length(notBefore);
    // Certificates issued before 19 July 2016 carry no device id in their CN.
    long day = ASN1_STRING_type(notBefore) == V_ASN1_UTCTIME ? leadingDigits(data, length, 6) // YYMMDD
                                                             : leadingDigits(data, length, 8); // YYYYMMDD
    long cutOff = ASN1_STRING_type(notBefore) == V_ASN1_UTCTIME ? 160719 : 20160719;
    return day >= 0 && day < cutOff;
}

bool DeviceUtils::deviceCertificateIsLegacy()
{
    X509* certificate = loadCertificateFile(getConfigPath("device.pem"));
    if (certificate == nullptr)
        return false;
    bool legacy = !getDeviceID().empty() && isLegacyCertificate(certificate);
    X509_free(certificate);
    return legacy;
}

bool DeviceUtils::verifyDeviceId()
{
    X509* certificate = loadCertificateFile(getConfigPath("device.pem"));
    if (certificate == nullptr) {
        QVR_LOG_FATAL(logger(), "Could not load device.pem");
        return false;
    }
    bool verified = false;
    if (getDeviceID().empty()) {
        QVR_LOG_FATAL(logger(), "Device ID not populated");
    } else if (isLegacyCertificate(certificate)) {
        verified = true;
    } else {
        // The whole CN must be this device's BHI UID: a CN that merely
        // contains the id would also accept another device's certificate.
        std::string commonName;
        verified = subjectCommonName(certificate, commonName) && commonName == getBHI_UID();
        if (!verified) {
            QVR_LOG_FATAL(logger(), "Device ID does not match the X509 certificate subject common name (CN).");
        }
    }
    X509_free(certificate);
    return verified;
}

std::string DeviceUtils::getLocalLsi()
{
    Identity& id = identity();
    std::lock_guard<std::mutex> guard(id.localLsiLock);
    return id.localLsi;
}

void DeviceUtils::setLocalLsi(const std::string& lsi)
{
    Identity& id = identity();
    std::lock_guard<std::mutex> guard(id.localLsiLock);
    id.localLsi = lsi;
}

const std::string& DeviceUtils::getLsiPrefixSetting()
{
    Identity& id = identity();
    std::call_once(id.lsiPrefixOnce, [&id] {
        KeyValueMap settings;
        readKeyValueFile(getHipPath("hip.conf"), settings, '=');
        auto it = settings.find("lsi_prefix");
        id.lsiPrefix = (it == settings.end() || it->second.empty()) ? "1.0.0.0" : it->second;
    });
    return id.lsiPrefix;
}

const char* DeviceUtils::getKeyPassphrase()
{
    // Key files already written are protected by the device id, so it stays
    // the pass phrase; it is never logged.
    // Another thread may still hold the pointer handed out before, so the
    // text is only replaced when it changes.
    Identity& id = identity();
    const std::string& wanted = kUseStoredPassphrase ? id.storedPassphrase : getDeviceID();
    if (id.passphrase != wanted)
        id.passphrase = wanted;
    return id.passphrase.c_str();
}

void DeviceUtils::setKeyPassphrase(const std::string& passphrase)
{
    identity().storedPassphrase = passphrase;
}

bool DeviceUtils::keyTreatmentIsPassword()
{
    KeyValueMap settings;
    if (!readAppConf(settings, '='))
        return false;
    auto it = settings.find("key_treatment");
    return it != settings.end() && it->second == "password";
}
