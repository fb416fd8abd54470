#pragma once

#include <chrono>
#include <string>

namespace testsupport {

// Hands one line (a line feed is added when missing) to the reader of a named
// pipe that closes and reopens it after each writer, as the daemon's readers
// do. An open made while that reader is leaving still succeeds: a write then
// fails with EPIPE (a SIGPIPE, which would end the test program) or lands in
// a pipe the reader closes unread. So the pipe is held open until the reader
// has taken every byte (while this end is open the pipe and its bytes outlive
// the reader, and its next open finds them), and a write the leaving reader
// refused is tried again. False when no reader took the line in `limit`.
bool writeFifoLine(const std::string& path, const std::string& line, std::chrono::milliseconds limit);

} // namespace testsupport
