#pragma once

// HITs and LSIs of public keys and certificates, and the small conversions
// between HITs, texts and socket addresses that the plug-in uses everywhere.
// None of them takes a lock.

#include <sys/socket.h>

#include <cstdint>
#include <list>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "hip/hip_types.h"

struct hi_node;
struct hip_conf;

constexpr int HIT_TEXT_SIZE = 46; // IPv6 text with its terminator
constexpr int LSI_TEXT_SIZE = 16; // dotted quad with its terminator

// The settings record whose lsi_prefix makes LSIs: the one the loader
// remembered, else the engine's HCNF.
hip_conf* hipcfg_conf();
void hipcfg_setConf(hip_conf* conf);

// Fills a zeroed host-identity record from a public RSA or DSA key: algorithm,
// size, a reference to the key, HIT, LSI and the name "<host>-<bits>". 0, or
// -1 for another key type or when the HIT cannot be made.
int mkHIfromPkey(EVP_PKEY* key, hi_node* out);
// The LSI (network order): the prefix's first octet and HIT bytes 13 to 15.
void hit_to_lsi(uint32_t* out, const hip_hit& hit);
// LSI text of a HIT text; 0 on success.
int hit_str_to_lsi_str(char* out, const char* hitText);
// IPv6 text of a HIT into 46 bytes; 0 on success, 1 on failure.
int hipcfg_hit_to_str(char* out, const hip_hit& hit);
// A HIT as IPv6 text (result 0) or as 32 hexadecimal digits with or without
// "0x" (result: the bytes read); -1 on failure, reported on standard error.
int text_to_hit(hip_hit* out, const char* text);
// Pairs of hexadecimal digits into at most n bytes; the bytes written, or -1
// (a text shorter than n characters, or an odd number of digits).
int hex_to_bytes(const char* text, uint8_t* out, int n);
// A new array (caller frees) of AF_INET6 slots, one per HIT text. -1 with no
// array and count 0 when a text is no HIT; an empty list leaves out alone.
int hitStringsToSockaddrs(const std::list<std::string>& hits, sockaddr_storage** out, int* count);

// The subject's common name, at most 127 characters; empty when it has none.
std::string subjectCommonName(X509_NAME* subject);

// The HIT of a certificate given as PEM text; the plug-in's state is not
// touched.
int getHITFromCert(const std::string& pem, hip_hit* hit, std::string* hitText);
// HIT and host-identity record of a PEM public key; the record keeps its own
// reference to the key.
int getHITFromPubkey(const std::string& pem, hip_hit* hit, std::string* hitText, hi_node* record);
