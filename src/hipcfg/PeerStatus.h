#pragma once

#include "common/StatusVars.h"
#include "hipcfg/NodrikConfig.h"

#include <iosfwd>
#include <map>
#include <string>

// Writes the "peers" file text (one block per device record, in uid order,
// the own device labelled "local", the others "peer1", "peer2", ...) and sets
// the peer and device status variables. Variables of higher numbers from an
// earlier write stay: only "peers.count" and "devices.count" say how many are
// valid.
void writePeerStatus(std::ostream& peers, const std::map<std::string, NodrikConfig>& records, const std::string& ownUid,
                     StatusVars& vars);
