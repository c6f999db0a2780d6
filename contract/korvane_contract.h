// What KORVANE's processes agree on, stated once: the virtual device's identity, channels, rates
// and gain range; its custom properties and the layout of its status; the names the driver and
// the PipeWire backends meet through (its nodes, its Props params, its "korvane" metadata); the
// driver's lock; the UID prefixes KORVANE reserves. Every layer reads it from here, and the
// layering check refuses a copy of these names anywhere else.
#pragma once

#include "platform/audio_types.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane::contract {

using platform::audio::FourCharCode;
using platform::audio::fourCC;

// The device: one stereo device, playback 1–2 into input 1–2. On PipeWire its UID is also its
// sink node's name and the group of both its nodes.
inline constexpr std::string_view kDeviceUID = "audio.ravlin.stereo.v1";
inline constexpr std::string_view kSourceNodeName = "audio.ravlin.stereo.v1.input";
inline constexpr std::uint32_t kChannels = 2;
inline constexpr std::array<std::uint32_t, 6> kSupportedRates{44100, 48000, 88200, 96000, 176400, 192000};
inline constexpr std::uint32_t kDefaultRate = 48000;
inline constexpr double kMinimumGainDb = -60.0;
inline constexpr double kMaximumGainDb = 12.0;

// Custom properties: global scope, element 0, each value one property-list object.
inline constexpr FourCharCode kGainSelector = fourCC("kqgd");         // number, dB
inline constexpr FourCharCode kChannelModeSelector = fourCC("kqmo");  // integer: 1 mono, 0 stereo
inline constexpr FourCharCode kStatusSelector = fourCC("kqst");       // array of exactly 7 numbers

// Slots of the status snapshot.
enum StatusSlot : std::size_t {
    kInputPeakLeft = 0,   // before the gain
    kInputPeakRight = 1,
    kOutputPeakLeft = 2,  // after it: what the DAW receives
    kOutputPeakRight = 3,
    kPeakCounter = 4,     // advanced whenever new peaks are published
    kReadCounter = 5,     // advanced whenever a client reads the virtual input
    kStatusSlotCount = 7,
};

// The sink node's Props params (key/value pairs in SPA_PROP_params): the settings in effect.
inline constexpr const char* kGainKey = "korvane.gain-db";  // a number, clamped to the gain range
inline constexpr const char* kModeKey = "korvane.mode";     // an integer, 1 mono, 0 stereo
inline constexpr const char* kRateKey = "korvane.rate";     // one of the supported rates
// A hosted DAW device's node properties: its members' UIDs (a JSON array) and its output's UID.
inline constexpr const char* kSubdevicesKey = "korvane.subdevices";
inline constexpr const char* kDawOutputKey = "korvane.daw.output";

// The driver's metadata object and its keys. The status is on the sink node's id; a lease request
// and the listening output on the writing client's own (they go with it); the rest on subject 0.
inline constexpr const char* kMetadataName = "korvane";
inline constexpr const char* kStatusKey = "korvane.status";                 // the status, a JSON array
inline constexpr const char* kStatusWantedKey = "korvane.status.wanted";    // a reader's renewal
inline constexpr const char* kListeningKey = "korvane.listening";           // {"name": the output forwarded to}
// The lease of the default output. A client asks for it by writing kDefaultLeaseKey on the subject
// of its own client object (any JSON object); the driver then makes KORVANE the configured default
// and names the holder in kDefaultHolderKey on subject 0 ({"client": id, "effective": the output
// that was the default}). Removing the key returns the lease, and so does the client's end: the
// driver then puts back the configured value it found. A refused request's key is overwritten
// with {"refused": "<why>"}.
inline constexpr const char* kDefaultLeaseKey = "korvane.default.lease";
inline constexpr const char* kDefaultHolderKey = "korvane.default.holder";
inline constexpr const char* kDawCreateKey = "korvane.daw.create";          // {"uid", "name", "output"}
inline constexpr const char* kDawRemoveKey = "korvane.daw.remove";          // {"uid"}

// UIDs that begin so are KORVANE's own: the helper's private route aggregates, and the DAW
// devices ("audio.ravlin.daw." + the standard Base64 of the output's UID).
inline constexpr std::string_view kRouteAggregatePrefix = "audio.ravlin.route.";
inline constexpr std::string_view kDawDevicePrefix = "audio.ravlin.daw.";

// The locks (platform::LockFile) a running korvane-driver holds, and a running route.
inline constexpr const char* kDriverLockName = "audio.korvane.driver.lock";
inline constexpr const char* kRoutingLockName = "audio.korvane.routing.lock";

}  // namespace korvane::contract
