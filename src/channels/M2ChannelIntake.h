#pragma once

#include <cstdint>
#include <string>

#include "common/JsonNode.h"

namespace M2 {

// The check of a channel document where it comes in from the server, before
// the cache stores it: the members the HIP plug-in and the policy model apply
// must have the JSON type they read them as and a form they can use (a HIT in
// the HIT prefix, an LSI in the LSI prefix, the HA pair's too, a peer id of
// the form M2Utils::parsePeerId takes, the device's own too, underlay
// addresses that are addresses), and texts no control characters. HITs and LSIs pass in the canonical text their readers
// compare, and underlay elements with an empty address, which the plug-in
// skips, are dropped. A refused member is taken out of the document, so the
// cache keeps its last good value; in a device group a refused device record
// goes alone. A peer record whose device id is refused (empty, unusable, or
// this device's own on another peer's channel) is refused whole: a record
// under a forged id would stand beside the real one, and under the own id it
// would replace the device's own identity. One WARNING names the channel and
// the member each time. A member sent as {"unset": ...} removes the key and
// passes whatever its type, except a peer's device id, which stays.
class M2ChannelIntake {
public:
    // The device the documents are for.
    struct Device {
        std::string uid;
        // The own peer id; "" before it is known. The server may change
        // it: the id the latest own attributes set counts.
        std::string peerId;
        // The lsi_prefix setting ("1.0.0.0"); its first octet is the LSI network.
        std::string lsiPrefix;
    };

    // False when the whole document is refused (nothing of it may be
    // stored); otherwise `data` has lost its refused members.
    static bool check(const std::string& channel, JsonHash& data, const Device& device);
};

} // namespace M2
