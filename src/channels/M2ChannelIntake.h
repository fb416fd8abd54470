#pragma once

#include <string>

#include "common/JsonNode.h"

namespace M2 {

// The check of a channel document where it comes in from the server, before
// the cache stores it: the members the HIP plug-in applies must have the JSON
// type it reads them as, and texts no control characters. A refused member is
// taken out of the document, so the cache keeps its last good value; a peer
// record whose device id is refused is refused whole, as a record under a
// forged id would stand beside the real one. One WARNING names the channel and
// the member each time. A member sent as {"unset": ...} removes the key and
// passes whatever its type.
class M2ChannelIntake {
public:
    // False when the whole document is refused (nothing of it may be
    // stored); otherwise `data` has lost its refused members.
    static bool check(const std::string& channel, JsonHash& data);
};

} // namespace M2
