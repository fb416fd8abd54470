#pragma once

// Tunnels to close, handed from the configuration thread to the engine: the
// configuration drops a peer on plugin-mh, but its association belongs to the
// hipd thread, which drains this list on every pass of its main loop and
// closes each HIT through the engine's close callback.

#include <string>

namespace HipConfigCommand {

// Appends a HIT text (IPv6 text, or hexadecimal without a colon).
void schedule(const std::string& hitText);
// Takes the whole list and calls the close callback once per HIT, in order,
// with the engine context; the list's mutex is not held during the calls.
void executeIfNeeded(void* context);

} // namespace HipConfigCommand

void hipConfigCommandExecuteIfNeeded(void* context);
