// The KORVANE virtual driver's custom properties read and written over the platform audio
// interface; what they are is the contract's (contract/korvane_contract.h).
#pragma once

#include "contract/korvane_contract.h"
#include "platform/audio_types.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane::driver {

using platform::audio::AudioObjectID;
using platform::audio::FourCharCode;
using platform::audio::OSStatus;
using platform::audio::fourCC;

using contract::kChannels;
using contract::kChannelModeSelector;
using contract::kDeviceUID;
using contract::kGainSelector;
using contract::kMaximumGainDb;
using contract::kMinimumGainDb;
using contract::kStatusSelector;
using contract::kSupportedRates;
using contract::StatusSlot;
using enum contract::StatusSlot;

enum class ChannelMode : std::int64_t { Stereo = 0, Mono = 1 };

// One 'kqst' snapshot. Peaks are linear (1.0 = 0 dBFS); a non-finite or negative peak reads as 0.
struct Status {
    std::array<double, 4> peaks{};  // indexed by the first four slots
    double peakCounter = 0;
    double readCounter = 0;
};

// Gain in dB; nothing when the read fails or is no finite number.
std::optional<double> readGain(AudioObjectID device);
// Writes the gain clamped to −60…+12 dB. Returns the platform status.
OSStatus writeGain(AudioObjectID device, double gainDb);
// Nothing when the property is absent, unreadable or holds an unknown mode.
std::optional<ChannelMode> readChannelMode(AudioObjectID device);
OSStatus writeChannelMode(AudioObjectID device, ChannelMode mode);
// Nothing when the read fails or the value is not an array of exactly seven numbers.
std::optional<Status> readStatus(AudioObjectID device);

}  // namespace korvane::driver
