#pragma once

// Secrets that pass through the management client must not reach its log
// records: the server's shared key, certificate requests, certificate texts
// and the Wi-Fi passphrases of the Wi-Fi channels. Every record that prints
// a message body, channel data or a delta prints it through here.

#include <string>

class JsonNode;

// "wifi:<id>:attributes" and "wireless::attributes": their "key" is a
// passphrase.
bool isWifiChannel(const std::string& name);

// Replaces every secret inside the node with "<redacted>". A hash whose
// "channel" names a Wi-Fi channel, and a member named after one, have their
// "key" members redacted too; wifiData says the node itself is such data.
void redactSecrets(JsonNode& node, bool wifiData = false);

// The node's JSON text with its secrets redacted; the node is not changed.
std::string redactedJson(const JsonNode& node, bool wifiData = false);
