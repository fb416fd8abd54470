// Plain HTTPS requests to the management server (besides the TLS message
// connection): its API base URL, the libcurl settings every request shares,
// and form posts with the device's client identity.
#include "device/DeviceUtils.h"

#include <memory>
#include <mutex>

#include "common/BasicLog.h"
#include "common/KeyValueFile.h"
#include "common/StatusVars.h"
#include "device/qvr_engine.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

std::string mapUri()
{
    return getKeyValue(DeviceUtils::getConfigPath("mapconfig.static"), "map_uri");
}

// The same one header on every request; kept for the life of the process.
curl_slist* proxyHeader()
{
    static curl_slist* const header = curl_slist_append(nullptr, "X-QVR-Proxy: 1");
    return header;
}

struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

} // namespace

std::string DeviceUtils::getManagementServerUrl(bool keepPort)
{
    std::string url = mapUri();
    if (url.empty()) {
        globalstate_set("ostrel.url", "(empty)");
        return url;
    }
    if (!keepPort) {
        size_t last = url.rfind(':');
        if (last != std::string::npos && last != url.find(':'))
            url.erase(last);
    }
    std::string version = getAppConfValue("ostrel_api_version");
    url += "/api/v" + (version.empty() ? std::string("1") : version);
    globalstate_set("ostrel.url", url.c_str());
    return url;
}

bool DeviceUtils::managementServerConfigured()
{
    std::string uri = mapUri();
    if (uri.empty())
        return false;
    size_t last = uri.rfind(':');
    if (last == std::string::npos)
        last = uri.size() - 1;
    size_t first = uri.find(':');
    if (first == std::string::npos || first >= last)
        return false;
    return uri.substr(first, last - first).find_first_not_of(": \t/") != std::string::npos;
}

size_t DeviceUtils::writeCallback(char* data, size_t size, size_t count, void* response)
{
    static_cast<std::string*>(response)->append(data, size * count);
    return size * count;
}

void DeviceUtils::initCurlGlobal()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURL* DeviceUtils::initCurl(const char* url, std::string& response)
{
    initCurlGlobal();
    CurlHandle curl(curl_easy_init());
    CURLcode code = CURLE_FAILED_INIT;
    if (curl) {
        std::string caDir = getCaCertDir();
        CURL* c = curl.get();
        code = curl_easy_setopt(c, CURLOPT_URL, url);
        if (code == CURLE_OK)
            code = curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        if (code == CURLE_OK)
            code = curl_easy_setopt(c, CURLOPT_CAPATH, caDir.c_str());
        // Only the device CA directory is trusted: not libcurl's default bundle.
        if (code == CURLE_OK)
            code = curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
        // The certificate must name the server: a certificate from the device
        // CA for another host would otherwise be accepted.
        if (code == CURLE_OK)
            code = curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (code == CURLE_OK)
            code = curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeCallback);
        if (code == CURLE_OK)
            code = curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);
        if (code == CURLE_OK) {
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
            curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
            // Timeouts without signals: requests run on any thread.
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
            curl_slist* header = proxyHeader();
            code = header != nullptr ? curl_easy_setopt(c, CURLOPT_HTTPHEADER, header) : CURLE_OUT_OF_MEMORY;
        }
    }
    if (code != CURLE_OK) {
        QVR_LOG_ERROR(logger(), "CURL failed with error ").addParam("err", curl_easy_strerror(code));
        return nullptr;
    }
    return curl.release();
}

bool DeviceUtils::postToCurrentMapServer(const std::string& url, long port, const CurlFormBuilder& builder)
{
    std::string response;
    CurlHandle curl(initCurl(url.c_str(), response));
    if (!curl)
        return false;
    CURL* c = curl.get();
    std::string keyPath;
    bool set = true;
    if (qvr_engine_enabled()) {
        set = curl_easy_setopt(c, CURLOPT_SSLENGINE, qvr_engine_id()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSLENGINE_DEFAULT, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSLKEY, "") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "ENG") == CURLE_OK;
    } else {
        keyPath = getPrivateKeyPath();
        set = curl_easy_setopt(c, CURLOPT_SSLKEY, keyPath.c_str()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_KEYPASSWD, getKeyPassphrase()) == CURLE_OK;
    }
    std::string certificatePath = getCertificatePath();
    set = set && curl_easy_setopt(c, CURLOPT_SSLCERT, certificatePath.c_str()) == CURLE_OK &&
          curl_easy_setopt(c, CURLOPT_PORT, port) == CURLE_OK;
    if (!set)
        return false;
    CurlForm form = builder ? builder(c) : CurlForm();
    if (!form || curl_easy_setopt(c, CURLOPT_MIMEPOST, form.get()) != CURLE_OK)
        return false;
    CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) {
        QVR_LOG_ERROR(logger(), "curl failed to post data on server").addParam("err", curl_easy_strerror(code));
        return false;
    }
    return true;
}

bool DeviceUtils::uploadFileToCurrentMapServer(const std::string& url, long port, const std::string& path,
                                               const std::string& partName, const std::string& contentType)
{
    return postToCurrentMapServer(url, port, [&](void* curl) {
        CurlForm form(curl_mime_init(static_cast<CURL*>(curl)), curl_mime_free);
        curl_mimepart* part = form ? curl_mime_addpart(form.get()) : nullptr;
        if (part == nullptr || curl_mime_name(part, partName.c_str()) != CURLE_OK ||
            curl_mime_filedata(part, path.c_str()) != CURLE_OK || curl_mime_type(part, contentType.c_str()) != CURLE_OK)
            return CurlForm();
        return form;
    });
}
