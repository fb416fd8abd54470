#pragma once

// The command dispatcher's queue as the channel cache reaches it. The
// dispatcher sits above this library and registers itself when it starts;
// the cache hands it the overlay and Wi-Fi configurations as envelope lines,
// which the dispatcher parses and passes to its features.

#include <functional>
#include <string>

class JsonNode;

// Called with the channel cache's lock held: it queues the text and returns,
// and reads the cache, if at all, from its own thread afterwards.
using M2ConfigReceiver = std::function<void(const std::string& text)>;

// Replaces the registered receiver; an empty one withdraws it.
void setM2ConfigReceiver(M2ConfigReceiver receiver);

// The configuration's envelope line to the receiver; logged and dropped while
// none is registered.
void postM2Config(const JsonNode* config, const std::string& type);
