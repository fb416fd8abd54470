#pragma once

#include <cstdint>

// What follows a channel update: the word the cache's classification makes
// and the client, the configuration distribution and the subscription
// tracker pass along. The values travel between them, so they never change.
namespace M2 {

using UpdateFlags = uint32_t;

// The received keys go out as a "delta" configuration.
inline constexpr UpdateFlags UPDATE_DELTA = 0x1;
// The store is written to m2_cache.
inline constexpr UpdateFlags UPDATE_SAVE = 0x2;
// The full policy configuration goes to the HIP configuration plug-in.
inline constexpr UpdateFlags UPDATE_POLICY = 0x4;
// The full overlay configuration goes to the feature dispatcher.
inline constexpr UpdateFlags UPDATE_OVERLAY = 0x8;
// The Wi-Fi configuration goes to the feature dispatcher.
inline constexpr UpdateFlags UPDATE_WIFI = 0x10;
// Not stored; the delta goes out although nothing changed.
inline constexpr UpdateFlags UPDATE_TRANSIENT = 0x10000;
inline constexpr UpdateFlags UPDATE_DELTA_HIP = 0x20000;
inline constexpr UpdateFlags UPDATE_DELTA_FEATURES = 0x40000;
// Some value was a removal request; nothing acts on it.
inline constexpr UpdateFlags UPDATE_UNSET = 0x80000;
// The client answers with a clear_marker request.
inline constexpr UpdateFlags UPDATE_CLEAR_MARKER = 0x100000;
// The dynamic channels are recalculated and subscribed.
inline constexpr UpdateFlags UPDATE_CHANNELS = 0x200000;
// The delta carries the channel's whole cached data.
inline constexpr UpdateFlags UPDATE_WHOLE_CHANNEL = 0x400000;
// The store is written at once, not with the delayed update.
inline constexpr UpdateFlags UPDATE_SAVE_NOW = 0x800000;
// A peer's "underlay_ip" changed.
inline constexpr UpdateFlags UPDATE_UNDERLAY = 0x1000000;

} // namespace M2
