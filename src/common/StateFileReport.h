#pragma once

// A state file ("hipvars.txt", "sadb.state", "relay.state", "hip.state",
// "peers") that cannot be written does not stop the daemon, but the operator
// must learn of it: the first failed write logs one WARNING naming the file
// and the error, the failures after it stay quiet, and the first write that
// works again logs one INFO. A file that keeps flapping warns at most once per
// few seconds. Any thread.

#include <string>

// The outcome of one write of the state file at path; error is the errno of
// a failure (0 counts as EIO).
void report_state_file_write(const std::string& path, bool ok, int error);
