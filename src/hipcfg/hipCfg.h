#pragma once

// The plug-in's tables as the engine reads them, and the one lock that guards
// them. Engine and datapath threads hold hipCfgLock shared; the configuration
// thread, the loader and the few engine calls that change plug-in state hold it
// exclusive. It is never held across a call into the engine's callbacks, and a
// shared hold is raised by releasing it first.

#include <pthread.h>
#include <sys/socket.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <openssl/x509_vfy.h>

#include "hip/hip_types.h"

struct addr_entry;
struct hi_node;
struct hip_conf;

extern pthread_rwlock_t hipCfgLock;

// A device's certificate, keyed by its uid in hipCfg::_certs.
struct CertEntry {
    CertEntry() = default;
    explicit CertEntry(const std::string& pem) : pem(pem), pemLength(static_cast<int64_t>(pem.size())) {}

    std::string pem;
    int64_t pemLength = 0;
    std::string cachedHit; // empty until a verification of this certificate succeeded
    time_t cachedAt = 0;
};

// A peer host identity as copied out by hipcfg_getPeerNodes.
struct PeerRecord {
    hip_hit hit;
    uint8_t reserved[8]; // always zero
    uint64_t r1_gen_counter; // always 10
    uint8_t algorithm; // always 0: none given
    char name[255]; // the peer's device uid, NUL-terminated
};

// Two HITs that may run a base exchange; hit1 is the smaller one bytewise.
struct hitPair {
    hitPair(const hip_hit& a, const hip_hit& b) : hit1(hit_cmp(a, b) < 0 ? a : b), hit2(hit_cmp(a, b) < 0 ? b : a) {}

    bool operator<(const hitPair& other) const
    {
        int first = hit_cmp(hit1, other.hit1);
        return first != 0 ? first < 0 : hit_cmp(hit2, other.hit2) < 0;
    }
    void print() const;

    hip_hit hit1;
    hip_hit hit2;
};

// One network behind a peer (or a peer's LSI as a host route) and its HIT.
struct DeviceMapEntry {
    sockaddr_storage network;
    hip_hit hit;
};

class hipCfg {
public:
    hipCfg();
    virtual ~hipCfg();
    hipCfg(const hipCfg&) = delete;
    hipCfg& operator=(const hipCfg&) = delete;

    // The peer's underlay locators; their number, or -1 when the peer address
    // cannot be written as text.
    virtual int nodrik2Llip(const sockaddr* peer, sockaddr_storage* out, int max, bool takeLock);
    // 1 verified, 0 the certificate belongs to another HIT, -1 not verifiable.
    virtual int verifyCert(const char* url, const hip_hit& hit) = 0;
    // 0 loaded, -1 failed, HIPCFG_INIT_STOPPED when a stop signal ended the
    // wait for the device certificate.
    virtual int loadCfg(hip_conf* conf) = 0;
    virtual int stop() = 0;
    virtual int setUnderlayIpAddress(const char* addresses) = 0;

    // 1 when the pair may talk (never a HIT with itself), else 0.
    int allowedPeers(const hip_hit& a, const hip_hit& b);
    // The pairs in order; -1 when more than max remain.
    int peersAllowed(hip_hit* out1, hip_hit* out2, int max);
    // 0 with the peer's HIT when the address lies in a peer's networks, else 1.
    int getHitForDeviceAddress(const sockaddr* addr, hip_hit* out);
    // 0 with the record filled for a configured peer, -1 otherwise.
    int getPeerNode(hi_node* out, const hip_hit& hit);
    // A new array of the peer records (caller frees) and their number.
    int getPeerNodes(PeerRecord** out);
    // 0 copied, 1 no URL, -1 buffer too small.
    int getLocalCertUrl(char* buffer, unsigned length);

protected:
    std::multimap<uint32_t, DeviceMapEntry> _device_map_v4;
    std::multimap<uint32_t, DeviceMapEntry> _device_map_v6;
    std::map<std::string, std::list<std::string>> _nodrik2LlipMap;
    std::map<std::string, CertEntry> _certs;
    std::map<std::string, std::unique_ptr<PeerRecord>> hit_to_peers;
    std::set<hitPair> _allowed_peers;
    std::string _localCertUrl;
    std::string _localCert;
    hi_node* _hostIdentity = nullptr;
    X509_STORE* _certStore = nullptr;
};

// The entry of that interface index, family and address bytes (ports are not
// compared), or a new zeroed one (status 0) appended at the tail; an empty
// list gets it as its head. Null for a family other than IPv4 and IPv6 or when
// memory runs out. The entries are calloc'ed: the caller frees them.
addr_entry* appendUniqueAddress(addr_entry** head, const sockaddr* addr, int ifIndex);
