// The KORVANE device's settings as they travel in the sink node's Props: "korvane.gain-db"
// (a number, clamped to −60…+12 dB), "korvane.mode" (an integer, 1 mono, 0 stereo) and
// "korvane.rate" (one of the six supported rates), key/value pairs in SPA_PROP_params.
#pragma once

#include "contract/korvane_contract.h"

#include "virtual_device/sink_processing.h"

#include <array>
#include <cstdint>

struct spa_pod;
struct spa_pod_builder;

namespace korvane::driver {

using contract::kDefaultRate;
using contract::kGainKey;
using contract::kModeKey;
using contract::kRateKey;

struct DeviceSettings {
    double gainDb = 0.0;
    virtual_device::ChannelMode mode = virtual_device::ChannelMode::stereo;
    std::uint32_t rate = kDefaultRate;

    bool operator==(const DeviceSettings&) const = default;
};

// `current` with what a writer's Props object asks for. Each key stands alone: a value of the
// wrong type, a mode other than 0 or 1, a rate not supported or a non-finite gain changes
// nothing of its own key; unknown keys and other properties are ignored. A gain is clamped.
DeviceSettings applyProps(const spa_pod* props, DeviceSettings current);

// What a Props object does to a node's level: whether it shows a volume or channel volume other
// than 1, or a mute; and whether the node's audio leaves unity by it (its soft volumes or soft
// mute, which follow the shown ones unless the object sets them too).
struct LevelWrite {
    bool shown = false;
    bool audio = false;
};
LevelWrite levelWrite(const spa_pod* props);

// The sink's Props as the driver publishes them: the settings in effect.
const spa_pod* buildProps(spa_pod_builder& builder, const DeviceSettings& settings);

}  // namespace korvane::driver
