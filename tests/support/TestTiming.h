#pragma once

// How long a test may wait. Every cap on a wait for a daemon, a program or a
// condition is a limit far above the normal time, multiplied by one load
// factor, so that a loaded machine or a sanitizer build only makes a passing
// test slower and never changes its verdict. A time the product promises is
// no such cap: it is asserted as it stands (productBound below).

#include <chrono>
#include <string>

namespace testsupport {

// The factor, computed once per program: 1 on an idle machine; twice that in
// a sanitizer build (its daemons start and run several times slower); times
// the run queue per core over the last minute, up to 4. QVR_TEST_LOAD_FACTOR
// (a number from 1 to 20) replaces the computed value.
double loadFactor();

// Built with AddressSanitizer or ThreadSanitizer (gcc and clang alike).
bool sanitizerBuild();

// A cap scaled by the factor.
std::chrono::milliseconds scaled(std::chrono::milliseconds limit);
int scaledSeconds(int seconds);

// A time bound of the product itself (a stop within five seconds, a switch
// within a ping period) is never scaled: a test waits with a scaled cap and
// then asserts the time it measured against this. Only a sanitizer build,
// whose instrumented code is slower by nature, adds the fixed allowance the
// test names for it; the machine's load adds nothing.
std::chrono::milliseconds productBound(std::chrono::milliseconds bound,
                                       std::chrono::milliseconds sanitizerAllowance = std::chrono::milliseconds(0));

// The first sanitizer report (AddressSanitizer, LeakSanitizer,
// UndefinedBehaviorSanitizer, ThreadSanitizer) in a program's error output,
// from its first line to the end of the output; "" when there is none.
std::string sanitizerReport(const std::string& errorOutput);

} // namespace testsupport
