#pragma once

#include <cstdint>

class Predicate0;

// Names the calling thread; none or empty becomes "<anonymous thread>". Linux
// refuses names longer than 15 bytes and the thread then keeps its old name.
void setThreadName(const char* name);

// Returns at once for 0 or less. From 5 s on only whole seconds are slept; an
// interrupted sleep is not resumed.
void sleepMicros(int64_t micros);

// Sleeps until the wall clock has moved on by about `micros` (within 4 us).
void sleepUntilPrecise(int64_t micros);

// Polls the predicate every 10 ms until it holds (true) or the timeout passes
// on the wall clock (false). When the clock goes back the wait starts over.
// Time and sleeps come from the one clock (common/Clock.h).
bool waitUntil(Predicate0& predicate, int64_t timeoutMicros);
